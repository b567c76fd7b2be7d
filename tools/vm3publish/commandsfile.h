#pragma once
// The commands file: programs the updater runs before or after it installs
// the files of a release.
//
// One command per line; blank lines and lines starting with '#' are ignored.
// Fields are separated by blanks; a field may be put in double quotes to hold
// blanks ("a b"):
//
//     preinstall|postinstall  required|optional  PROGRAM  [ARGUMENT ...]
//
// PROGRAM is a file relative to the commands file's folder. It is shipped
// with the release (the updater runs it from its temporary folder) and never
// stays in the installation. An ARGUMENT may hold __VM3_DIR__, which the
// updater replaces by the installation folder; the updater passes every
// argument with "--" in front. A program ends with 0 for success, 1010 for
// success with a reboot, anything else for failure (an optional command's
// failure does not stop the update).
#include <QList>
#include <QString>
#include <QStringList>

struct InstallCommandSpec {
    bool preInstall = false;
    bool required = true;
    QString program;     // as written, relative to the commands file
    QString programPath; // absolute
    QStringList arguments;
    int line = 0;
};

// False with "FILE:LINE: reason" in *error for anything it cannot use.
bool readCommandsFile(const QString &path, QList<InstallCommandSpec> &commands, QString *error);
