/*
 * Implements the working-area rules with POSIX calls on the encoded path. lstat refuses links,
 * foreign folders and open modes. mkdir with 0700 only ever creates a folder and never adopts one.
 * open with O_EXCL and O_NOFOLLOW creates files. path() tries the per-uid folder in the system
 * temporary folder first, then the cache folder, and keeps each place's reason.
 */
#include "workingarea.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Candidates run from "velmorine_temp_0" to "velmorine_temp_999".
const int kUpdateDirectoryCandidates = 1000;

QByteArray nativePath(const QString &path)
{
    // Gives the bytes of the path in the file system's local encoding, as the POSIX calls need.
    return QFile::encodeName(path);
}

bool setProblem(QString *problem, const QString &text)
{
    // Always returns false, so the check functions can return its result directly. problem may be
    // null.
    if (problem)
        *problem = text;
    return false;
}

// The area of one place: made when missing, never taken over when it exists.
QString areaAt(const QString &dir, QString *problem)
{
    // The folder is made only when lstat reports it missing. EEXIST from mkdir means the name
    // appeared meanwhile, so it is judged like any existing path. Any other lstat failure also
    // falls through to isPrivateDirectory, which reports it.
    struct stat info;
    if (::lstat(nativePath(dir).constData(), &info) != 0 && errno == ENOENT &&
        !WorkingArea::makePrivateDirectory(dir) && errno != EEXIST) {
        setProblem(problem,
                   QStringLiteral("%1 cannot be made: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno))));
        return QString();
    }
    return WorkingArea::isPrivateDirectory(dir, problem) ? dir : QString();
}

} // namespace

QString WorkingArea::path(QString *problem)
{
    const QString temp = QDir::tempPath();
    if (temp.isEmpty()) {
        setProblem(problem, QStringLiteral("no system temporary folder"));
        return QString();
    }
    // Another user can take the name in the shared folder before us; the
    // cache folder is in the user's home, where nobody else makes names.
    QStringList places{QDir::cleanPath(temp) + "/velmorine-" + QString::number(::geteuid())};
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // The cache folder itself is created first, because makePrivateDirectory needs an existing
    // parent.
    if (!cache.isEmpty() && QDir().mkpath(cache))
        places << QDir::cleanPath(cache) + "/velmorine-update";
    QStringList reasons;
    for (const QString &place : places) {
        QString reason;
        const QString area = areaAt(place, &reason);
        if (!area.isEmpty())
            return area;
        reasons << reason;
    }
    // Reached only when every place failed. For example, two failed places give "reason1;
    // reason2".
    setProblem(problem, reasons.join("; "));
    return QString();
}

bool WorkingArea::isPrivateDirectory(const QString &dir, QString *problem)
{
    struct stat info;
    if (dir.isEmpty() || ::lstat(nativePath(dir).constData(), &info) != 0)
        return setProblem(problem, QStringLiteral("%1 does not exist").arg(dir));
    if (S_ISLNK(info.st_mode))
        return setProblem(problem, QStringLiteral("%1 is a link").arg(dir));
    if (!S_ISDIR(info.st_mode))
        return setProblem(problem, QStringLiteral("%1 is not a folder").arg(dir));
    // The effective user is compared, the same one that creates the folders and files.
    if (info.st_uid != ::geteuid())
        return setProblem(problem, QStringLiteral("%1 belongs to another user (%2)").arg(dir).arg(info.st_uid));
    // The mode must be exactly rwx for the owner. 0755 fails on the group and other bits, and 0500
    // fails on the missing owner write bit.
    if ((info.st_mode & 077) != 0 || (info.st_mode & 0700) != 0700)
        return setProblem(
            problem, QStringLiteral("%1 has mode %2, not 0700").arg(dir).arg(info.st_mode & 07777, 4, 8, QChar('0')));
    return true;
}

bool WorkingArea::makePrivateDirectory(const QString &dir)
{
    return ::mkdir(nativePath(dir).constData(), 0700) == 0;
}

QString WorkingArea::makeUpdateDirectory(QString *areaProblem)
{
    const QString area = path(areaProblem);
    if (area.isEmpty())
        return QString();
    const QString prefix = area + "/velmorine_temp_";
    for (int i = 0; i < kUpdateDirectoryCandidates; ++i) {
        const QString candidate = prefix + QString::number(i);
        // mkdir fails for a name that exists by now: a directory is never
        // taken over, only made, and made private.
        if (!QFileInfo::exists(candidate) && makePrivateDirectory(candidate))
            return candidate;
    }
    // When every candidate is taken, *areaProblem is left as path() set it.
    return QString();
}

int WorkingArea::createNewFile(const QString &path, mode_t mode)
{
    // O_CREAT with O_EXCL fails on any existing name, even a dangling link. The mode given is
    // still reduced by the process umask.
    return ::open(nativePath(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool WorkingArea::createFreshFile(QFile &file, const QString &path, mode_t mode)
{
    // The result of remove is ignored. If the name survives, the exclusive create below fails
    // instead.
    QFile::remove(path);
    const int fd = createNewFile(path, mode);
    if (fd < 0)
        return false;
    // With AutoCloseHandle the QFile owns the descriptor from here on. Only a failed open leaves
    // it for this code to close.
    if (file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    return false;
}

bool WorkingArea::readOwnFile(const QString &path, qint64 maxSize, QByteArray *content)
{
    // Non-blocking: a planted pipe of that name must not hang the start.
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    // fstat checks the file actually opened, not a name that could change afterwards. The 022 bits
    // refuse files that the group or others can write.
    const bool own = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                     (info.st_mode & 022) == 0 && info.st_size <= maxSize;
    QFile file;
    const bool read = own && file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    if (!read) {
        ::close(fd);
        return false;
    }
    *content = file.read(maxSize);
    return true;
}
