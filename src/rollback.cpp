/*
 * Each RollbackData records one file-system change and undoes it with a single Qt file call chosen
 * by op. RollbackDataList pops records from its end, so the newest change is undone first. Each
 * failed undo becomes a warning text sent through message() to the target's message(QString)
 * method.
 */
#include "rollback.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>

RollbackData::RollbackData(qint32 op, const QString &previousPath, const QString &path)
    : path(path), previousPath(previousPath), op(op)
{
    // Written without spaces: the assertion message quotes the condition as written.
    // clang-format off
    Q_ASSERT(op==FILE_RENAME);
    // clang-format on
}

RollbackData::RollbackData(qint32 op, const QString &path) : path(path), op(op)
{
    // clang-format off
    Q_ASSERT(op!=FILE_RENAME);
    // clang-format on
}

bool RollbackData::rollback(QObject *target) const
{
    switch (op) {
    case FILE_RENAME: {
        const bool ok = QFile::rename(path, previousPath);
        if (!ok)
            message(target, QStringLiteral("warning: rollback rename %1 to %2 failed").arg(previousPath, path));
        return ok;
    }
    case FILE_CREATE: {
        const bool ok = QFile::remove(path);
        if (!ok)
            message(target, QStringLiteral("warning: rollback create file %1 failed").arg(path));
        return ok;
    }
    case DIR_CREATE: {
        // One removal of an empty directory: nothing inside it is deleted.
        const QFileInfo info(path);
        // QDir::rmdir fails while the directory still holds entries, so files created inside it
        // must be undone first. Newest-first order gives that when the directory was recorded
        // before its files.
        const bool ok = QDir(info.path()).rmdir(info.fileName());
        if (!ok)
            message(target, QStringLiteral("warning: rollback create dir %1 failed").arg(path));
        return ok;
    }
    default:
        // qFatal aborts the process; only FILE_RENAME is checked by the constructors' assertions,
        // so any other unknown op ends here.
        qFatal("Should not reach here");
    }
    return false;
}

void RollbackData::message(QObject *target, const QString &text)
{
    if (!target)
        return;
    if (target->metaObject()->indexOfMethod("message(QString)") < 0) {
        qDebug() << "Warning: message signal was not found in RollbackData::message";
        return;
    }
    QMetaObject::invokeMethod(target, "message", Qt::AutoConnection, Q_ARG(QString, text));
}

bool RollbackData::operator==(const RollbackData &other) const
{
    return op == other.op && path == other.path && previousPath == other.previousPath;
}

bool RollbackDataList::rollback(QObject *target)
{
    bool result = true;
    while (!isEmpty()) {
        // takeLast removes the record before it is undone, so the list ends empty even when undos
        // fail, and no failed record is kept for another try.
        const RollbackData data = takeLast();
        if (!data.rollback(target))
            result = false;
    }
    return result;
}
