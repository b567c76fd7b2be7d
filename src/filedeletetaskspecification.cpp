#include "filedeletetaskspecification.h"

#include "confinedremoval.h"
#include "replacejournal.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileDeleteTaskSpecification::FileDeleteTaskSpecification(Failure failure, const QString &path, Recursion recursion,
                                                         QObject *parent, qreal weight, ReplaceJournal *journal)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight), reportFailure(failure == Failure::Report),
      recursive(recursion == Recursion::Recursive), m_Journal(journal)
{}

bool FileDeleteTaskSpecification::removePath(const QString &path, bool directory)
{
    if (m_Journal)
        return m_Journal->remove(path);
    // A folder swapped for a link meanwhile goes as a link, never emptied through it.
    return directory ? ConfinedRemoval::removeTree(path) : QFile::remove(path);
}

bool FileDeleteTaskSpecification::removeEmptyDirChainJournalled(const QString &path)
{
    // Folders moved aside stay in their parent until the update commits, so
    // a parent holding nothing else counts as empty. The walk stays inside
    // the installation.
    const QString top = QDir::cleanPath(QDir(m_Journal->installDir()).absolutePath());
    QString level = QDir::cleanPath(path);
    if (!ReplaceJournal::isEmptyButForBackups(level) || !m_Journal->remove(level))
        return false;
    for (;;) {
        level = QFileInfo(level).path();
        if (level == top || !level.startsWith(top + "/") || !ReplaceJournal::isEmptyButForBackups(level) ||
            !m_Journal->remove(level))
            break;
    }
    return true;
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
            removed = removePath(m_Path, true);
            qDebug() << "Recursively deleted directory" << m_Path << (removed ? "true" : "false");
            if (removed)
                emit message(tr("Recursively deleted directory '%1'").arg(m_Path));
        } else {
            removed = m_Journal ? removeEmptyDirChainJournalled(info.absoluteFilePath())
                                : removeEmptyDirChain(info.absoluteFilePath());
            qDebug() << "Deleted directory" << m_Path << (removed ? "true" : "false");
            if (removed)
                emit message(tr("Deleted directory '%1'").arg(m_Path));
        }
    } else {
        removed = (info.exists() || info.isSymLink()) && removePath(m_Path, false);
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
