#pragma once
// A task made of an ordered list of subtasks, run with at most m_MaxParallel
// at a time. Every start of a subtask comes from the event loop (queued
// startNextTask), never from inside the conclusion of the previous one. The
// first failing or cancelled subtask is broadcast once to all subtasks, no
// further subtask is started, and the task concludes once nothing runs.
// Two hooks let a concrete task act between its subtasks (the main task
// keeps the update's journal that way).
#include "taskspecification.h"

#include <QList>

class ComposedTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    ComposedTaskSpecification(qint32 maxParallel, QObject *parent, qreal weight);
    ~ComposedTaskSpecification() override;

    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override;
    void restartStalledDownloads() override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification *other) override;

    const QList<TaskSpecification *> &subtasks() const { return m_AllTasks; }
    qint32 maxParallel() const { return m_MaxParallel; }

signals:
    // Internal: starts one further subtask from the event loop.
    void startNextTask();

protected:
    // Concludes from subtasksResult(). Called exactly once per run.
    virtual void subtasksDone();
    virtual void connectSubtask(TaskSpecification *task);
    // Called from the event loop just before a subtask starts, and when a
    // subtask has finished, before the next one starts. False stops the run
    // as a failure: no further subtask starts (the one about to start stays
    // idle) and the task concludes TASK_FAILED once nothing runs. The hook
    // reports its own reason.
    virtual bool subtaskStarting(TaskSpecification *task);
    virtual bool subtaskFinished(TaskSpecification *task);

    void addSubtask(TaskSpecification *task);
    void startSubtasks();
    qint32 subtasksResult() const;
    void deleteSubtasks();
    // Drops the concluded subtasks so that the running task can start a new
    // set (a fallback) and conclude once that set is done.
    void resetSubtasks();

    QList<TaskSpecification *> m_AllTasks;
    QList<TaskSpecification *> m_WaitingTasks;
    QList<TaskSpecification *> m_RunningTasks;
    QList<TaskSpecification *> m_DoneTasks;
    qint32 m_MaxParallel;
    bool m_OtherCancelSent = false;
    bool m_DoneReported = false;
    bool m_HookFailed = false; // a hook stopped the run

private slots:
    void onStartNextTask();
    void onUpdateProgress(qreal doneFrac);
    void onSubTaskFinished(TaskSpecification *task);
    void onSubTaskCanceled(TaskSpecification *task);

private:
    qreal subtaskProgressSum() const;
    bool takeConcludedSubtask(TaskSpecification *task);
    void reportDoneIfIdle();
};
