#pragma once
// One installation tree (the client bundle's Contents folder) as a sorted
// list of files with their SHA-512, size and mode.
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

struct TreeFile {
    QString path; // relative to the tree, "/"-separated
    QString absolutePath;
    qint64 size = 0;
    QString sha512; // lower-case hexadecimal
    bool executable = false;
    qint64 modified = 0; // seconds since 1970
};

struct ReleaseTree {
    QString root;
    QMap<QString, TreeFile> files; // sorted by path
    QSet<QString> folders;         // every folder that holds something, relative
    QStringList warnings;          // entries the updater cannot reproduce

    bool hasFile(const QString &path) const { return files.contains(path); }
    qint64 newestModification() const;
};

// The installation state file: written by the updater on each machine, never
// part of a release.
extern const char kInstallationStateFile[]; // "SharedSupport/update.ini"

// Reads a tree: every regular file, hashed. Symbolic links and empty folders
// are left out with a warning (product inis cannot describe them). False with
// a message for a missing folder, an unreadable file or folder, a special
// file or a name that is not UTF-8.
bool scanTree(const QString &root, ReleaseTree &tree, QString *error);

QString sha512Hex(const QByteArray &data);
