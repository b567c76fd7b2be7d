#pragma once
// The lines of a product ini, typed. The file itself is read and written by
// Qt's INI settings class (which escapes keys and splits lists); these are
// the values' forms inside it:
//   file section, plain file:   key = file name,   "hash::size"
//   file section, packed file:  key = packed name, "hash::size::unpacked hash::unpacked size::unpacked name"
//   file section, patch:        key ends with "_patch_", "hash::size::base hash::base size::unpacked name"
//   "delete":                   key = installation path, a number (see DeleteKind)
//   "preinstall"/"postinstall": key = the command, a list: OS names, arguments, "optional"
// Numbers are unsigned decimal; text that is no number reads as 0.
#include <QString>
#include <QStringList>

namespace vm3release {

constexpr char kFieldSeparator[] = "::";

constexpr char kDeleteSection[] = "delete";
constexpr char kPreInstallSection[] = "preinstall";
constexpr char kPostInstallSection[] = "postinstall";
// A file section whose files are installed below "SharedSupport/".
constexpr char kSharedSupportSection[] = "common_client";

constexpr char kPatchKeySuffix[] = "_patch_";
bool isPatchKey(const QString &key);
bool isCommandSection(const QString &section);

struct FileLine {
    QString hash; // of the download
    quint64 size = 0;
    // A packed file only: the file it unpacks to.
    QString unpackedHash;
    quint64 unpackedSize = 0;
    QString unpackedName;
    bool packed = false;
};
// False unless the value has 2 (plain) or 5 (packed) fields.
bool parseFileLine(const QString &value, FileLine &line);
QString fileLineText(const FileLine &line);

struct PatchLine {
    QString hash; // of the patch
    quint64 size = 0;
    QString baseHash; // of the installed file it applies to
    quint64 baseSize = 0;
    QString unpackedName; // the packed file line's unpacked name it produces
};
// False unless the value has 5 fields.
bool parsePatchLine(const QString &value, PatchLine &line);
QString patchLineText(const PatchLine &line);

// Values below 10 and 11 select a path, 2 a folder with all its content;
// 10, 12 and above are ignored. The publisher writes 1 and 2.
enum class DeleteKind { Ignored, File, Folder };
DeleteKind deleteKindOf(int value);
int deleteValue(DeleteKind kind);

// The argument placeholder that stands for the installation directory.
constexpr char kInstallDirPlaceholder[] = "__VM3_DIR__";
// The OS name of this platform in a command's OS list.
constexpr char kOwnOsName[] = "mac";
constexpr qint32 kOwnOsCode = 5;
// "win32" 1, "win64" 2, "linux32" 3, "linux64" 4, "mac" 5, in any case; others 0.
qint32 osCode(const QString &name);

struct CommandLine {
    QStringList osNames;
    QStringList arguments;
    bool required = true;
};
// False for an empty list. The OS names and the arguments are split at "::";
// an element "optional" after them makes the command optional.
bool parseCommandLine(const QStringList &value, CommandLine &line);
// The list as written: the arguments only when there are some or the
// command is optional, then "optional" for an optional one.
QStringList commandLineValue(const CommandLine &line);

} // namespace vm3release
