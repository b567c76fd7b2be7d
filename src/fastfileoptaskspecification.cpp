/*
 * Runs the subclass's single doOp() synchronously and turns its result into the finished or failed
 * state; subclasses record undo steps through addRollback.
 */
#include "fastfileoptaskspecification.h"

#include "rollback.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString &path, RollbackDataList *rollbackList,
                                                         QObject *parent, qreal weight)
    : TaskSpecification(parent, weight), m_RollbackList(rollbackList), m_Path(path)
{}

FastFileOpTaskSpecification::~FastFileOpTaskSpecification() = default;

void FastFileOpTaskSpecification::execute()
{
    Q_ASSERT(!isConcluded()); // a task is executed at most once
    m_State = TASK_RUNNING;
    if (doOp())
        setFinished();
    else
        setFailed();
}

void FastFileOpTaskSpecification::addRollback(const RollbackData &data)
{
    // Without a rollback list the change is simply not recorded.
    if (m_RollbackList)
        m_RollbackList->append(data);
}
