#pragma once
// Tasks whose course the test drives by hand, to observe the framework's
// bookkeeping from outside.
#include "composedtaskspecification.h"
#include "taskspecification.h"

#include <QList>
#include <QStringList>

#include <functional>

// Shared record of what happened, in order ("start A", "cancel B", ...).
struct TaskJournal {
    QStringList entries;
    int indexOf(const QString &entry) const { return entries.indexOf(entry); }
};

// A leaf task that starts when told to and concludes when the test says so.
class ScriptedTask : public TaskSpecification
{
    Q_OBJECT

public:
    ScriptedTask(const QString &name, TaskJournal *journal, QObject *parent = nullptr, qreal weight = 1.0);

    void execute() override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification *other) override;
    // Adds the configured figures to the out-values, as a composed task does,
    // so that it only reports correctly when handed zeros.
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override;

    void finish() { setFinished(); }
    void fail() { setFailed(); }
    void cancelNow() { setCanceled(); }
    void report(qreal doneFrac) { setProgress(doneFrac); }
    void forceState(qint32 state) { m_State = state; }
    void setDownloadFigures(quint64 done, quint64 total, quint64 speed, bool downloading);

    QString name;
    int executeCount = 0;
    int cancelCount = 0;
    QList<TaskSpecification *> othersCancelled;

private:
    TaskJournal *m_Journal;
    quint64 m_Done = 0, m_Total = 0, m_Speed = 0;
    bool m_Downloading = false;
};

// A composed task whose subtasks are chosen by the test before execute().
class TestComposedTask : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    TestComposedTask(qint32 maxParallel, QObject *parent = nullptr, qreal weight = 1.0);

    // Queued for execute(), which adds them all and starts.
    void plan(TaskSpecification *task) { m_Planned.append(task); }
    void execute() override;

    using ComposedTaskSpecification::addSubtask;
    // Public here so that tests can conclude by hand; counts the calls.
    void subtasksDone() override;
    using ComposedTaskSpecification::subtasksResult;
    void setOtherCancelSent(bool sent) { m_OtherCancelSent = sent; }
    int runningCount() const { return m_RunningTasks.size(); }
    int waitingCount() const { return m_WaitingTasks.size(); }
    int doneCount() const { return m_DoneTasks.size(); }

    int subtasksDoneCount = 0;
    // The hooks between subtasks; unset ones let the run go on.
    std::function<bool(TaskSpecification *)> starting;
    std::function<bool(TaskSpecification *)> finishedHook;

protected:
    bool subtaskStarting(TaskSpecification *task) override { return !starting || starting(task); }
    bool subtaskFinished(TaskSpecification *task) override { return !finishedHook || finishedHook(task); }

private:
    QList<TaskSpecification *> m_Planned;
};
