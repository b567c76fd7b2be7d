#pragma once
// A task for one quick file operation (create a directory, delete, rename),
// done entirely inside execute(): the task has concluded when execute()
// returns.
#include "taskspecification.h"

#include <QString>

class RollbackData;
class RollbackDataList;

class FastFileOpTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    FastFileOpTaskSpecification(const QString &path, RollbackDataList *rollbackList, QObject *parent, qreal weight);
    ~FastFileOpTaskSpecification() override;

    void execute() override;

    const QString &path() const { return m_Path; }
    RollbackDataList *rollbackList() const { return m_RollbackList; }

protected:
    // The operation, in the GUI thread; true on success.
    virtual bool doOp() = 0;
    // Records a change when a rollback list was given.
    void addRollback(const RollbackData &data);

    RollbackDataList *m_RollbackList; // not owned, may be null
    QString m_Path;
};
