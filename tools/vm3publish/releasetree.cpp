#include "releasetree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

const char kInstallationStateFile[] = "SharedSupport/update.ini";

namespace {

constexpr qint64 kHashChunk = 1 << 20;

bool hashFile(const QString &path, QString *hash)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash sha(QCryptographicHash::Sha512);
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(kHashChunk);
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
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

qint64 ReleaseTree::newestModification() const
{
    qint64 newest = 0;
    for (const TreeFile &file : files)
        newest = qMax(newest, file.modified);
    return newest;
}

bool scanTree(const QString &root, ReleaseTree &tree, QString *error)
{
    const QFileInfo rootInfo(root);
    if (!rootInfo.isDir()) {
        *error = root + ": no such folder";
        return false;
    }
    tree = ReleaseTree();
    tree.root = rootInfo.absoluteFilePath();
    const QDir base(tree.root);
    QSet<QString> allFolders;
    QDirIterator it(tree.root, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString absolute = it.next();
        const QString path = base.relativeFilePath(absolute);
        struct stat info {};
        if (::lstat(QFile::encodeName(absolute).constData(), &info) != 0) {
            *error = absolute + ": cannot be examined";
            return false;
        }
        if (S_ISLNK(info.st_mode)) {
            tree.warnings << path + ": symbolic link left out (product inis cannot describe links)";
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            allFolders.insert(path);
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            *error = absolute + ": not a regular file";
            return false;
        }
        if (path == kInstallationStateFile) {
            tree.warnings << path + ": installation state left out";
            continue;
        }
        TreeFile file;
        file.path = path;
        file.absolutePath = absolute;
        file.size = info.st_size;
        file.executable = (info.st_mode & S_IXUSR) != 0;
        file.modified = info.st_mtim.tv_sec;
        if (!hashFile(absolute, &file.sha512)) {
            *error = absolute + ": cannot be read";
            return false;
        }
        tree.files.insert(path, file);
        for (QString folder = QFileInfo(path).path(); folder != "."; folder = QFileInfo(folder).path())
            tree.folders.insert(folder);
    }
    QStringList folders = allFolders.values();
    folders.sort();
    for (const QString &folder : folders) {
        if (!tree.folders.contains(folder))
            tree.warnings << folder + ": empty folder left out";
    }
    tree.warnings.sort();
    return true;
}
