/*
 * Stores the paths, the optional undo list and the failure text. Its one behaviour is runDone,
 * which receives the worker's result, records the target file or reports the failure, then hands
 * over to the base class.
 */
#include "slowfileopspecification.h"

#include "rollback.h"

SlowFileOpSpecification::SlowFileOpSpecification(const QString &failureMessage, RollbackDataList *rollbackList,
                                                 const QString &sourcePath, const QString &targetPath, QObject *parent,
                                                 qreal weight)
    : SlowFileOpSpecification(failureMessage, rollbackList, sourcePath, QString(), targetPath, parent, weight)
{}

SlowFileOpSpecification::SlowFileOpSpecification(const QString &failureMessage, RollbackDataList *rollbackList,
                                                 const QString &sourcePath, const QString &middlePath,
                                                 const QString &targetPath, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_RollbackList(rollbackList), m_SourcePath(sourcePath),
      m_MiddlePath(middlePath), m_TargetPath(targetPath), m_FailureMessage(failureMessage)
{}

SlowFileOpSpecification::~SlowFileOpSpecification() = default;

void SlowFileOpSpecification::runDone(bool ok)
{
    // The file exists once the worker succeeded, whatever became of the task
    // meanwhile, so it is always recorded for undo.
    if (ok && m_RollbackList)
        m_RollbackList->append(RollbackData(RollbackData::FILE_CREATE, m_TargetPath));
    // A concluded task reports nothing more.
    if (!ok && m_State == TASK_RUNNING)
        emit message(m_FailureMessage);
    // Called last, after the failure check has read m_State and the created file has been
    // recorded.
    ASyncTaskSpecification::runDone(ok);
}
