#pragma once
// Where the installation lies as seen from the running updater: the folder
// that holds the updater bundle, the client's contents folder an update
// works on by default, and the user's configuration folder.
#include <QString>

// The folder that holds the updater bundle: the application directory +
// "/../../../", unnormalised. "update.ini" and the translations lie there.
QString updaterBaseDir();
// Makes updaterBaseDir() return `dir` (with "/" appended) instead; an empty
// string restores the default. Lets tests work on an installation of their own.
void setUpdaterBaseDirOverride(const QString &dir);

// updaterBaseDir(), normalised, without trailing separator.
QString installationFolder();
// The client bundle's contents folder: updaterBaseDir() + "../".
QString defaultInstallDir();
// Where update.ini with the user's channel choice is looked for (ends with
// "/"): VM3_CONFIG_DIR, else the user's data folder + "/Velmorine 3/".
QString configDir();
