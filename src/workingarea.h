#pragma once
// The updater's private working area: one folder per user in which lives
// everything the updater writes outside the installation and reads back
// later (the update's temporary directories, the starter script, the log).
// The system temporary folder is shared by every user of the machine, so
// nothing the updater trusts lies there directly: the area is a folder only
// this user can create and write, checked before every use, so that another
// user can neither plant files in it nor swap it for a folder or link of
// their own.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/types.h>

class WorkingArea
{
public:
    // The area, made (mode 0700) when missing: "velmorine-<uid>" in the
    // system temporary folder, or, when that name is taken by someone else,
    // "velmorine-update" in the user's cache folder. Empty, with the reasons
    // in *problem, when neither passes the checks: a shared folder is never
    // used instead.
    static QString path(QString *problem = nullptr);

    // A directory (not a link to one) owned by this process's user, with no
    // access for group or others.
    static bool isPrivateDirectory(const QString &dir, QString *problem = nullptr);
    // Makes dir (its parent must exist) with mode 0700; false when it exists
    // already or cannot be made. It is not taken over when it exists.
    static bool makePrivateDirectory(const QString &dir);
    // A new private directory for one update: "velmorine_temp_" + the
    // lowest free number below 1000 in the area. Empty when none could be
    // made; then *areaProblem says why when the area itself is unusable, and
    // stays empty when every candidate was taken.
    static QString makeUpdateDirectory(QString *areaProblem);
    // A new file, created exclusively (an existing file or link of that name
    // fails the call; no link is followed), open for writing with `mode`.
    // The descriptor, or -1.
    static int createNewFile(const QString &path, mode_t mode);
    // A file of this user's area made afresh: an earlier file of that name
    // (ours: nobody else writes in the area) is removed, the new one created
    // as createNewFile does and opened in `file` for writing.
    static bool createFreshFile(QFile &file, const QString &path, mode_t mode);
    // The whole content of a regular file (not a link) owned by this user and
    // writable by nobody else, at most maxSize bytes; false otherwise.
    static bool readOwnFile(const QString &path, qint64 maxSize, QByteArray *content);
};
