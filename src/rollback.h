#pragma once
// Records of file-system changes an update may have to take back, and the
// list that undoes them newest first. Undo removes what an operation wrote;
// it does not bring back what was there before.
#include <QList>
#include <QString>

class QObject;

class RollbackData
{
public:
    enum Operation : qint32 {
        FILE_RENAME = 0, // undo: rename path back to previousPath
        FILE_CREATE = 1, // undo: remove the file at path
        DIR_CREATE = 2,  // undo: remove the (empty) directory at path
    };

    // For FILE_RENAME only.
    RollbackData(qint32 op, const QString &previousPath, const QString &path);
    // For FILE_CREATE and DIR_CREATE.
    RollbackData(qint32 op, const QString &path);

    // Undoes this one change; failures are reported to target as text.
    bool rollback(QObject *target) const;
    // Invokes the method "message(QString)" of target by name (a task emits
    // its message signal). Nothing happens for a null target.
    static void message(QObject *target, const QString &text);

    bool operator==(const RollbackData &other) const;
    bool operator!=(const RollbackData &other) const { return !(*this == other); }

    QString path;
    QString previousPath;
    qint32 op;
};

class RollbackDataList : public QList<RollbackData>
{
public:
    RollbackDataList() = default;

    // Undoes and removes every record, the newest first. A failed undo does not
    // stop the walk; the result is false if any undo failed.
    bool rollback(QObject *target);
};
