#pragma once
// A leaf task whose work runs on the global thread pool through an ASyncFunc.
// The worker is never interrupted: cancel() only raises the flag and the task
// concludes when the worker's result arrives. A result (or progress) arriving
// after the task has concluded is ignored.
#include "taskspecification.h"

class ASyncFunc;

class ASyncTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    ASyncTaskSpecification(QObject *parent, qreal weight);
    ~ASyncTaskSpecification() override;

    void execute() override;

protected slots:
    void onRunResult(bool res);
    void onProgress(qreal progress);

protected:
    // A new worker, created in the GUI thread; ownership passes to the runner.
    virtual ASyncFunc *createFunc() = 0;
    // Queued connections from the worker to this task.
    virtual void connectFunc(ASyncFunc *func);
    // The worker's result, in the GUI thread: concludes while running.
    virtual void runDone(bool ok);
};
