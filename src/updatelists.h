#pragma once
// The records the compilation of the product ini hands to the tasks that carry
// out the update, and the five lists that hold them.
#include <QList>
#include <QString>
#include <QStringList>

// A file to fetch from the file server.
struct DownloadEntry {
    QString section; // first part of the remote path
    QString name;    // remote path below the section; relative path in the temporary directory
    QString hash;    // expected SHA-512, 128 hexadecimal digits
    quint64 size = 0;
    // Set when this download is a patch: the packed file (same section) that
    // is downloaded instead when the patch cannot be.
    QString containerName = {};
    QString containerHash = {};
    quint64 containerSize = 0;

    bool hasContainer() const { return !containerName.isEmpty(); }
    // The download of the packed file named above.
    DownloadEntry container() const;

    bool operator==(const DownloadEntry &other) const;
};

// A file to put in place.
struct ReplaceEntry {
    QString section;
    QString name;         // the download as listed in the ini
    QString hash;         // SHA-512 of the final file (empty for plain files)
    quint64 size = 0;     // size of the final file (0 for plain files)
    QString unpackedName; // final name of a packed file, empty for plain files
    QString patchName;    // the patch key when a patch was chosen
    // The packed file's own SHA-512 and size: when a patch was chosen they are
    // what the packed file is downloaded by if the patch cannot be used.
    QString containerHash;
    quint64 containerSize = 0;

    bool hasUnpackedName() const { return !unpackedName.isEmpty(); }
    bool hasPatch() const { return !patchName.isEmpty(); }
    QString effectiveName() const { return hasUnpackedName() ? unpackedName : name; }
    // The file's path relative to the installation directory, with prefix put
    // before its file-name part.
    QString targetPath(const QString &prefix) const;

    bool operator==(const ReplaceEntry &other) const;
};

// A path (relative to the installation directory) to delete.
struct DeleteEntry {
    QString path;
    bool recursive = false;

    bool operator==(const DeleteEntry &other) const;
};

// A pre- or post-install command.
struct InstallCommand {
    QString name;
    QStringList args;
    bool required = true;
    // SHA-512s the product ini gives for a file at name in the temporary
    // directory; a command file lying there runs only when it has one of them.
    QStringList hashes;

    bool operator==(const InstallCommand &other) const;
};

// A file the updater step must find in the staged updater, at its path
// relative to the temporary directory, with the product ini's final SHA-512.
struct StagedFile {
    QString path;
    QString hash;

    bool operator==(const StagedFile &other) const;
};

struct UpdateLists {
    QList<DownloadEntry> downloadList;
    QList<ReplaceEntry> replaceList;
    QList<DeleteEntry> deleteList;
    QList<InstallCommand> preInstallList;
    QList<InstallCommand> postInstallList;
    QList<StagedFile> stagedList; // updater step only: every file of the new updater
};
