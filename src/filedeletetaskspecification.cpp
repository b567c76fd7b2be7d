/*
 * Deletes one path through the journal, choosing by what lies there, and fails only when reporting
 * was asked for and nothing was removed.
 */
#include "filedeletetaskspecification.h"

#include "replacejournal.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

// No rollback list is given to the base: undoing a deletion is the journal's work.
FileDeleteTaskSpecification::FileDeleteTaskSpecification(Failure failure, const QString &path, Recursion recursion,
                                                         QObject *parent, qreal weight, ReplaceJournal *journal)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight), reportFailure(failure == Failure::Report),
      recursive(recursion == Recursion::Recursive), m_Journal(journal)
{}

bool FileDeleteTaskSpecification::removeEmptyDirChain(const QString &path)
{
    // Folders moved aside stay in their parent until the update commits, so
    // a parent holding nothing else counts as empty. The walk stays inside
    // the installation.
    const QString top = QDir::cleanPath(QDir(m_Journal->installDir()).absolutePath());
    QString level = QDir::cleanPath(path);
    // The starting directory itself must go; if it is not empty or cannot be moved aside the call
    // fails and no parent is touched.
    if (!ReplaceJournal::isEmptyButForBackups(level) || !m_Journal->remove(level))
        return false;
    for (;;) {
        // Example: with top /opt/app, removing /opt/app/a/b next tries /opt/app/a and stops at
        // /opt/app, which is never removed; a parent failing any test just ends the walk, still a
        // success.
        level = QFileInfo(level).path();
        if (level == top || !level.startsWith(top + "/") || !ReplaceJournal::isEmptyButForBackups(level) ||
            !m_Journal->remove(level))
            break;
    }
    return true;
}

bool FileDeleteTaskSpecification::doOp()
{
    const QFileInfo info(m_Path);
    bool removed;
    // A symlink to a directory is not followed: the file branch removes it as a link.
    if (info.isDir() && !info.isSymLink()) {
        if (recursive) {
            removed = m_Journal->remove(m_Path);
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
        // exists() follows links, so a dangling symlink is caught by isSymLink(); a missing path
        // counts as not removed.
        removed = (info.exists() || info.isSymLink()) && m_Journal->remove(m_Path);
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
