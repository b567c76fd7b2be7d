/*
 * Removes folder trees through POSIX *at calls relative to open descriptors. removeContents opens
 * the given folder with O_NOFOLLOW and empties it, while removeTree opens the parent and removes
 * one named entry from it. emptyFolder lists every name first, then hands each to removeEntryAt,
 * which unlinks files and links, or opens a folder without following links, empties it recursively
 * and removes it. An entry already gone (ENOENT) counts as removed.
 */
#include "confinedremoval.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Walk {
    ConfinedRemoval::Links links;
    // Held by reference: the caller's function outlives the whole walk.
    const ConfinedRemoval::BeforeOpen &beforeOpen;
};

// O_NOFOLLOW makes opening a link fail with ELOOP, O_DIRECTORY a non-folder with ENOTDIR.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool removeEntryAt(int parentFd, const QByteArray &name, const QString &path, const Walk &walk);

// Removes what the folder open as fd holds; closes fd.
bool emptyFolder(int fd, const QString &path, const Walk &walk)
{
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    // Names first: entries removed while a listing is read may be skipped.
    std::vector<QByteArray> names;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    bool emptied = true;
    for (const QByteArray &name : names)
        emptied = removeEntryAt(::dirfd(dir), name, path + '/' + QFile::decodeName(name), walk) && emptied;
    ::closedir(dir);
    return emptied;
}

bool unlinkEntry(int parentFd, const QByteArray &name, int flags)
{
    return ::unlinkat(parentFd, name.constData(), flags) == 0 || errno == ENOENT;
}

bool removeEntryAt(int parentFd, const QByteArray &name, const QString &path, const Walk &walk)
{
    struct stat st;
    // AT_SYMLINK_NOFOLLOW reports a link's own type, not its target's.
    if (::fstatat(parentFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    const bool keep = walk.links == ConfinedRemoval::Links::Keep;
    if (S_ISLNK(st.st_mode) && keep)
        return false;
    if (!S_ISDIR(st.st_mode))
        return unlinkEntry(parentFd, name, 0);
    if (walk.beforeOpen)
        walk.beforeOpen(path);
    const int fd = ::openat(parentFd, name.constData(), kFolderFlags);
    if (fd < 0) {
        // Replaced since it was looked at: a link or file now goes as one
        // (or stays, when links are kept), never is it entered.
        if (errno == ENOENT)
            return true;
        return (errno == ELOOP || errno == ENOTDIR) && !keep && unlinkEntry(parentFd, name, 0);
    }
    const bool emptied = emptyFolder(fd, path, walk);
    // The folder goes only once it is empty.
    return emptied && unlinkEntry(parentFd, name, AT_REMOVEDIR);
}

} // namespace

bool ConfinedRemoval::removeContents(const QString &dir, Links links, const BeforeOpen &beforeOpen)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), kFolderFlags);
    // A dir that is itself a link fails with ELOOP and gives false.
    if (fd < 0)
        return errno == ENOENT;
    return emptyFolder(fd, dir, Walk{links, beforeOpen});
}

bool ConfinedRemoval::removeTree(const QString &path, const BeforeOpen &beforeOpen)
{
    const QFileInfo info(QDir::cleanPath(path));
    const QByteArray name = QFile::encodeName(info.fileName());
    // A cleaned "/" has an empty file name, so it is refused.
    if (name.isEmpty() || name == "." || name == "..")
        return false;
    // The parent is opened following links; only the last name is kept from being followed.
    const int parentFd = ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return errno == ENOENT;
    const bool removed = removeEntryAt(parentFd, name, path, Walk{Links::Remove, beforeOpen});
    ::close(parentFd);
    return removed;
}
