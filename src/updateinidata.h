#pragma once
// The record of the update in progress in "update.ini" next to the updater
// bundle (group `current`). Every call opens the file anew and keeps nothing.
#include <QString>

struct InstalledRelease;

class UpdateIniData
{
public:
    // Absolute path of "update.ini" in the updater base directory.
    static QString iniPath();

    // True when a valid record exists: a numeric version, a non-empty type and
    // a non-empty dir that still exists. Only then are the non-null outputs
    // filled. The fields come in the order modify() takes them.
    static bool get(int *version, QString *dir, QString *vm3dir, QString *type);

    // Writes the record, keeping every other group; true when written without error.
    static bool modify(int version, const QString &dir, const QString &vm3dir, const QString &type);

    // Writes the record, with the client step's type, into targetDirectory's
    // "update.ini" for the updater that performs the second step. The channel
    // and network settings of the installation and what it remembers of
    // installed releases go with it, because that updater reads no other
    // state file.
    static bool modifyTempIni(const QString &targetDirectory);

    // "update.ini" of the installation in installDir: the state file of the
    // updater installed there. The second step runs from the temporary
    // directory with a state file of its own, which goes with it.
    static QString installationIniPath(const QString &installDir);

    // What the state file at iniPath remembers of installed releases (group
    // `installed`); it survives the removal of the record.
    static InstalledRelease installedRelease(const QString &iniPath);
    static bool recordInstalledRelease(const QString &iniPath, const InstalledRelease &release);

    // Forgets the record. The channel and network settings share the file and
    // belong to the user, so the file itself goes only when nothing else is
    // left in it. True when no record remains.
    static bool removeRecord();
};
