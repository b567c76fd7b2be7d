/*
 * Reads an installation tree into a ReleaseTree. TreeWalk lists each folder with opendir and
 * readdir, examines entries with lstat, descends into folders and hashes each regular file in 1
 * MiB chunks, recording the folders that hold files. scanTree resets the tree, walks from its
 * root, then warns about folders that were seen but hold no file, and sorts the warnings. The
 * first error stops the walk with its message in *error, leaving the tree partly filled.
 */
#include "releasetree.h"

#include "sha512.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

const char kInstallationStateFile[] = "SharedSupport/update.ini";

namespace {

constexpr qint64 kHashChunk = 1 << 20;

bool hashFile(const QString &path, QString *hash)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    Sha512 sha;
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(kHashChunk);
        // An empty read is an error only when QFile reports one, so the end of the file is not
        // mistaken for a failure.
        if (chunk.isEmpty() && file.error() != QFile::NoError)
            return false;
        sha.addData(chunk);
    }
    *hash = QString::fromLatin1(sha.result().toHex());
    return true;
}

} // namespace

QString sha512Hex(const QByteArray &data)
{
    return Sha512::hexOf(data);
}

qint64 ReleaseTree::newestModification() const
{
    qint64 newest = 0;
    for (const TreeFile &file : files)
        newest = qMax(newest, file.modified);
    return newest;
}

namespace {

// Shows a name whose bytes are not UTF-8 with the odd bytes as \xNN.
QString printableName(const QByteArray &raw)
{
    QString shown;
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are written as lower-case hex, e.g. byte 0xC3 as \xc3; ASCII passes
        // unchanged.
        shown += byte < 0x80 ? QString(QChar(byte)) : QString("\\x%1").arg(byte, 2, 16, QChar('0'));
    }
    return shown;
}

// Walks the tree with the system's own listing: an unreadable folder or a
// name that has no text form must stop the publishing, not drop out of the
// release unseen (a release without a folder deletes it on every machine).
class TreeWalk
{
public:
    TreeWalk(ReleaseTree &tree, QString *error) : m_Tree(tree), m_Error(error) {}

    bool walk(const QString &relativeFolder);
    QSet<QString> allFolders;

private:
    bool addEntry(const QString &path);
    bool fail(const QString &message)
    {
        *m_Error = message;
        return false;
    }

    ReleaseTree &m_Tree;
    QString *m_Error;
};

bool TreeWalk::walk(const QString &relativeFolder)
{
    const QString folder = relativeFolder.isEmpty() ? m_Tree.root : m_Tree.root + "/" + relativeFolder;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return fail(folder + ": cannot be listed (" + QString::fromLocal8Bit(std::strerror(errno)) + ")");
    QList<QByteArray> names;
    // readdir returns null both at the end and on an error, so errno is cleared before the loop
    // and read right after it to tell the two apart.
    errno = 0;
    // Names are collected and the folder closed before any descent, so only one listing is open at
    // a time.
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    const int listError = errno;
    ::closedir(dir);
    if (listError != 0)
        return fail(folder + ": cannot be listed (" + QString::fromLocal8Bit(std::strerror(listError)) + ")");
    for (const QByteArray &raw : names) {
        const QString name = QFile::decodeName(raw);
        // A name whose bytes do not survive decoding and encoding back has no faithful text form
        // and stops the walk.
        if (QFile::encodeName(name) != raw)
            return fail(folder + "/" + printableName(raw) + ": the name is not UTF-8 text");
        if (!addEntry(relativeFolder.isEmpty() ? name : relativeFolder + "/" + name))
            return false;
    }
    return true;
}

bool TreeWalk::addEntry(const QString &path)
{
    const QString absolute = m_Tree.root + "/" + path;
    // lstat does not follow links, so a link to a folder or file is seen as a link and left out.
    struct stat info {};
    if (::lstat(QFile::encodeName(absolute).constData(), &info) != 0)
        return fail(absolute + ": cannot be examined");
    if (S_ISLNK(info.st_mode)) {
        m_Tree.warnings << path + ": symbolic link left out (product inis cannot describe links)";
        return true;
    }
    if (S_ISDIR(info.st_mode)) {
        // allFolders gets every folder, while tree.folders only gets the parents of files;
        // scanTree compares the two to find empty folders.
        allFolders.insert(path);
        return walk(path);
    }
    if (!S_ISREG(info.st_mode))
        return fail(absolute + ": not a regular file");
    if (path == kInstallationStateFile) {
        m_Tree.warnings << path + ": installation state left out";
        return true;
    }
    TreeFile file;
    file.path = path;
    file.absolutePath = absolute;
    file.size = info.st_size;
    file.executable = (info.st_mode & S_IXUSR) != 0;
    // Only whole seconds are kept.
    file.modified = info.st_mtim.tv_sec;
    if (!hashFile(absolute, &file.sha512))
        return fail(absolute + ": cannot be read");
    m_Tree.files.insert(path, file);
    // E.g. "a/b/c.txt" adds "a/b" then "a"; the parent of "a" is ".", which ends the loop.
    for (QString folder = QFileInfo(path).path(); folder != "."; folder = QFileInfo(folder).path())
        m_Tree.folders.insert(folder);
    return true;
}

} // namespace

bool scanTree(const QString &root, ReleaseTree &tree, QString *error)
{
    const QFileInfo rootInfo(root);
    if (!rootInfo.isDir()) {
        *error = root + ": no such folder";
        return false;
    }
    tree = ReleaseTree();
    tree.root = rootInfo.absoluteFilePath();
    TreeWalk walk(tree, error);
    if (!walk.walk(QString()))
        return false;
    QStringList folders = walk.allFolders.values();
    folders.sort();
    for (const QString &folder : folders) {
        if (!tree.folders.contains(folder))
            tree.warnings << folder + ": empty folder left out";
    }
    tree.warnings.sort();
    return true;
}
