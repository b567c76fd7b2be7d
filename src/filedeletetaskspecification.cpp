#include "filedeletetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool reportFailure, const QString &path, bool recursive,
                                                         QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight), reportFailure(reportFailure), recursive(recursive)
{
}

bool FileDeleteTaskSpecification::removeEmptyDirChain(const QString &path)
{
    QDir dir(path);
    const QString name = dir.dirName();
    if (!dir.cdUp() || !dir.rmdir(name))
        return false;
    // Enclosing directories go as long as they are empty; the first that is
    // not (or cannot be removed) ends the walk silently.
    for (;;) {
        const QString level = dir.dirName();
        if (dir.isRoot() || !dir.cdUp() || !dir.rmdir(level))
            break;
    }
    return true;
}

bool FileDeleteTaskSpecification::doOp()
{
    const QFileInfo info(m_Path);
    bool removed;
    if (info.isDir() && !info.isSymLink()) {
        if (recursive) {
            removed = QDir(m_Path).removeRecursively();
            qDebug() << "Recursively deleted directory" << m_Path << (removed ? "true" : "false");
            if (removed)
                emit message(tr("Recursively deleted directory '%1'").arg(m_Path));
        } else {
            removed = removeEmptyDirChain(info.absoluteFilePath());
            qDebug() << "Deleted directory" << m_Path << (removed ? "true" : "false");
            if (removed)
                emit message(tr("Deleted directory '%1'").arg(m_Path));
        }
    } else {
        removed = QFile::remove(m_Path);
        qDebug() << "Deleted file" << m_Path << (removed ? "true" : "false");
        if (removed)
            emit message(tr("Deleted file '%1'").arg(m_Path));
    }
    if (!removed && reportFailure) {
        emit message(tr("Could not delete '%1'").arg(m_Path));
        return false;
    }
    return true;
}
