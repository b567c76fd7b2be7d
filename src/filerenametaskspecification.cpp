/*
 * Moves a file to the task's path and records the move so that a rollback can reverse it.
 */
#include "filerenametaskspecification.h"

#include "rollback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString &sourcePath, const QString &destinationPath,
                                                         RollbackDataList *rollbackList, QObject *parent,
                                                         qreal weight)
    : FastFileOpTaskSpecification(destinationPath, rollbackList, parent, weight), m_SourcePath(sourcePath)
{
}

bool FileRenameTaskSpecification::doOp()
{
    const QString folder = QFileInfo(m_Path).path();
    // Only the last folder level is created and its failure is ignored: the rename then fails and
    // reports it.
    if (!QFileInfo(folder).isDir())
        QDir().mkdir(folder);
    if (!QFile::rename(m_SourcePath, m_Path)) {
        emit message(tr("Could not rename '%1' to '%2'").arg(m_SourcePath, m_Path));
        return false;
    }
    // Recorded only after a successful rename, so a rollback never undoes a move that did not
    // happen.
    addRollback(RollbackData(RollbackData::FILE_RENAME, m_SourcePath, m_Path));
    return true;
}
