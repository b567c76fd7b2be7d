/*
 * Resolves the updater's folders from the executable's location, from a process-wide override, or
 * from an environment variable.
 */
#include "installationpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace {
QString &updaterBaseDirOverride()
{
    // Function-local static: empty until set, and from then on the override for the rest of the
    // process.
    static QString dir;
    return dir;
}
} // namespace

void setUpdaterBaseDirOverride(const QString &dir)
{
    updaterBaseDirOverride() = dir.isEmpty() || dir.endsWith('/') ? dir : dir + '/';
}

QString updaterBaseDir()
{
    if (!updaterBaseDirOverride().isEmpty())
        return updaterBaseDirOverride();
    // Three levels up from the executable's folder. For example, /a/b/c/d gives
    // /a/b/c/d/../../../, which installationFolder cleans to /a.
    return QCoreApplication::applicationDirPath() + "/../../../";
}

QString installationFolder()
{
    return QDir::cleanPath(QDir(updaterBaseDir()).absolutePath());
}

QString defaultInstallDir()
{
    return updaterBaseDir() + "../";
}

QString configDir()
{
    const QString fromEnvironment = qEnvironmentVariable("VM3_CONFIG_DIR");
    // A set VM3_CONFIG_DIR wins and gets a trailing slash; an empty value counts as unset.
    if (!fromEnvironment.isEmpty())
        return fromEnvironment.endsWith('/') ? fromEnvironment : fromEnvironment + '/';
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Velmorine 3/";
}
