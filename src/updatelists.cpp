/*
 * Equality for the update-list records compares every field. targetPath turns a replace entry into
 * its path relative to the installation directory.
 */
#include "updatelists.h"

#include "productinilines.h"

#include <QFileInfo>

bool DownloadEntry::operator==(const DownloadEntry &other) const
{
    return section == other.section && name == other.name && hash == other.hash && size == other.size &&
           containerName == other.containerName && containerHash == other.containerHash &&
           containerSize == other.containerSize;
}

DownloadEntry DownloadEntry::container() const
{
    // Only the packed file's name, hash and size are carried over, so the returned entry has empty
    // container fields and hasContainer() is false on it.
    return DownloadEntry{section, containerName, containerHash, containerSize};
}

QString ReplaceEntry::targetPath(const QString &prefix) const
{
    QString path = effectiveName();
    if (!prefix.isEmpty()) {
        const QFileInfo info(path);
        const QString folder = info.path();
        // The prefix goes before the file-name part only. "Frameworks/x.dylib" with prefix "old_"
        // gives "Frameworks/old_x.dylib". A bare "x" has folder ".", so it becomes "old_x" with no
        // "./" in front.
        path = (folder == QLatin1String(".") ? QString() : folder + QLatin1Char('/')) + prefix + info.fileName();
    }
    // The section folder is put on after the prefix, so the prefix never lands before
    // "SharedSupport/".
    if (section == QLatin1String(vm3release::kSharedSupportSection))
        path.prepend(QLatin1String("SharedSupport/"));
    return path;
}

bool ReplaceEntry::operator==(const ReplaceEntry &other) const
{
    return section == other.section && name == other.name && hash == other.hash && size == other.size &&
           unpackedName == other.unpackedName && patchName == other.patchName && containerHash == other.containerHash &&
           containerSize == other.containerSize;
}

bool DeleteEntry::operator==(const DeleteEntry &other) const
{
    return path == other.path && recursive == other.recursive;
}

bool InstallCommand::operator==(const InstallCommand &other) const
{
    return name == other.name && args == other.args && required == other.required && hashes == other.hashes;
}

bool StagedFile::operator==(const StagedFile &other) const
{
    return path == other.path && hash == other.hash;
}
