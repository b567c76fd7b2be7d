/*
 * Helpers for tests that build, copy and compare directory trees of the sample client
 * installations. Sample trees come from a build script run as a child process, and copyTree() uses
 * cp -a. treeDifferences() lists both trees with treeEntries() and reports paths present on one
 * side only. It then compares each shared path through lstat: links by their own text, everything
 * else by permission bits and content.
 */
#include "sampletrees.h"

#include "testpaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

namespace vm3test {

const char kClientBundle[] = "Velmorine 3 Client.app";

namespace {

// Five minutes, used both for the sample script and for cp.
constexpr int kScriptTimeoutMs = 300000;

bool ignored(const QString &path, const QStringList &ignore)
{
    // Matches whole path components: ignoring "a/b" covers "a/b" and "a/b/c" but not "a/bc".
    for (const QString &prefix : ignore) {
        if (path == prefix || path.startsWith(prefix + "/"))
            return true;
    }
    return false;
}

// Permission bits and kind as the file system reports them (links not followed).
bool statOf(const QString &path, struct stat *info)
{
    return ::lstat(QFile::encodeName(path).constData(), info) == 0;
}

// The link's own text (relative links stay relative).
QByteArray linkText(const QString &path)
{
    // readlink() writes no terminator, so the result is cut to the returned length. A failure
    // gives an empty array.
    QByteArray buffer(4096, '\0');
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer.data(), buffer.size());
    return length < 0 ? QByteArray() : buffer.left(static_cast<int>(length));
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

QString contentsDir(const QString &tree)
{
    return tree + "/" + kClientBundle + "/Contents";
}

QString builtSampleTrees()
{
    return binaryDir() + "/sample";
}

QString builtSampleTreesWithTestUpdater()
{
    return binaryDir() + "/sample-testbuild";
}

bool makeSampleTrees(const QString &outDir, QString *error)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(sourceDir() + "/scripts/make-sample-trees.sh", {"--build", binaryDir(), outDir});
    // Success needs the script to finish within the limit, exit normally and return 0. On failure
    // the error text carries the merged output plus QProcess's error string.
    const bool ok = script.waitForFinished(kScriptTimeoutMs) && script.exitStatus() == QProcess::NormalExit &&
                    script.exitCode() == 0;
    if (!ok && error)
        *error = "make-sample-trees.sh failed: " + QString::fromUtf8(script.readAll()) + script.errorString();
    return ok;
}

bool copyTree(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    QProcess cp;
    // "from/." copies the folder's content into `to` rather than the folder itself. "--" keeps
    // paths that begin with "-" from being read as options.
    cp.start("cp", {"-a", "--", from + "/.", to});
    return cp.waitForFinished(kScriptTimeoutMs) && cp.exitStatus() == QProcess::NormalExit && cp.exitCode() == 0;
}

bool useSmallUpdater(const QString &contents)
{
    const QString updater = contents + "/SharedSupport/update.app/Contents/MacOS/update";
    // QFile::copy() does not overwrite an existing file, so the updater is removed first and the
    // library file is then copied to its path.
    return QFile::remove(updater) && QFile::copy(contents + "/Frameworks/libvmui.dylib", updater);
}

QStringList treeEntries(const QString &dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(dir);
    while (it.hasNext()) {
        it.next();
        entries << base.relativeFilePath(it.filePath());
    }
    // Links to folders are not listed as files; list every link once.
    QDirIterator links(dir, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (links.hasNext()) {
        links.next();
        if (links.fileInfo().isSymLink() && links.fileInfo().isDir())
            entries << base.relativeFilePath(links.filePath());
    }
    // Sorting makes the order independent of directory listing order; removeDuplicates keeps each
    // path once.
    entries.sort();
    entries.removeDuplicates();
    return entries;
}

QStringList treeDifferences(const QString &expected, const QString &actual, const QStringList &ignore)
{
    QStringList differences;
    QStringList left = treeEntries(expected);
    QStringList right = treeEntries(actual);
    for (const QString &path : left) {
        if (!ignored(path, ignore) && !right.contains(path))
            differences << "missing: " + path;
    }
    for (const QString &path : right) {
        if (!ignored(path, ignore) && !left.contains(path))
            differences << "unexpected: " + path;
    }
    // The third pass compares only paths that both sides have and that are not ignored.
    for (const QString &path : left) {
        if (ignored(path, ignore) || !right.contains(path))
            continue;
        const QString a = expected + "/" + path;
        const QString b = actual + "/" + path;
        struct stat sa {};
        struct stat sb {};
        if (!statOf(a, &sa) || !statOf(b, &sb)) {
            differences << "unreadable: " + path;
            continue;
        }
        // A link on either side is compared as a link: both must be links with the same text. Link
        // modes and contents are not compared.
        if (S_ISLNK(sa.st_mode) || S_ISLNK(sb.st_mode)) {
            if (linkText(a) != linkText(b) || S_ISLNK(sa.st_mode) != S_ISLNK(sb.st_mode))
                differences << "link differs: " + path;
            continue;
        }
        // Compares the low 12 bits: permissions plus setuid, setgid and sticky. The message shows
        // actual before expected in octal, e.g. "mode differs: bin/tool (644 instead of 755)".
        if ((sa.st_mode & 07777) != (sb.st_mode & 07777))
            differences << QString("mode differs: %1 (%2 instead of %3)")
                               .arg(path)
                               .arg(sb.st_mode & 07777, 0, 8)
                               .arg(sa.st_mode & 07777, 0, 8);
        // Sizes are compared first, so files of different length are never read.
        if (sa.st_size != sb.st_size || contentOf(a) != contentOf(b))
            differences << "content differs: " + path;
    }
    return differences;
}

} // namespace vm3test
