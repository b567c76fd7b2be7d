/*
 * Runs an ordered list of subtasks through three queues (waiting, running, done), while m_AllTasks
 * keeps every subtask for progress, cancellation and the result. startSubtasks queues up to
 * m_MaxParallel startNextTask signals, each handled start moves the first waiting subtask to
 * running, and each finished subtask queues one more start. A cancelled subtask starts nothing
 * further and is broadcast once through otherTaskCancelled. Once nothing runs, reportDoneIfIdle
 * calls subtasksDone a single time per run, and resetSubtasks clears the flags so a running task
 * can add and start a new set.
 */
#include "composedtaskspecification.h"

#include "testhooks.h"

#include <algorithm>

ComposedTaskSpecification::ComposedTaskSpecification(qint32 maxParallel, QObject *parent, qreal weight)
    : TaskSpecification(parent, weight), m_MaxParallel(maxParallel)
{
    // With zero slots, startSubtasks would compute n == 0 and conclude without starting any
    // subtask.
    Q_ASSERT(maxParallel >= 1);
    // Queued, so each start runs from the event loop after the emitting code has returned, never
    // nested inside a subtask's conclusion.
    connect(this, &ComposedTaskSpecification::startNextTask, this, &ComposedTaskSpecification::onStartNextTask,
            Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    deleteSubtasks();
}

// done, total and speed are added to, not cleared, so the caller passes zeros; only downloading is
// reset here. Example: subtasks at 50 of 100 and 0 of 0 give done 50 and total 100, and both
// speeds are summed.
void ComposedTaskSpecification::getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading)
{
    downloading = false;
    for (TaskSpecification *task : qAsConst(m_AllTasks)) {
        quint64 taskDone = 0, taskTotal = 0, taskSpeed = 0;
        bool taskDownloading = false;
        task->getDownloadProgress(taskDone, taskTotal, taskSpeed, taskDownloading);
        if (taskDownloading)
            downloading = true;
        speed += taskSpeed;
        // A download whose size is not announced yet would distort the ratio.
        if (taskTotal != 0) {
            done += taskDone;
            total += taskTotal;
        }
    }
}

void ComposedTaskSpecification::restartStalledDownloads()
{
    // A copy: a download that gives up concludes, and others react to that.
    const QList<TaskSpecification *> tasks = m_AllTasks;
    for (TaskSpecification *task : tasks)
        task->restartStalledDownloads();
}

void ComposedTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    // Only a running task has subtasks in flight to forward the cancel to.
    if (m_State != TASK_RUNNING)
        return;
    // Iterate a copy: a subtask that concludes inside cancel() can conclude this
    // task too, and whoever reacts to that must not disturb the loop.
    const QList<TaskSpecification *> tasks = m_AllTasks;
    for (TaskSpecification *task : tasks)
        task->cancel();
}

void ComposedTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    emit otherTaskCancelled(other);
}

// Example: a hook failure gives TASK_FAILED, and TASK_RUNNING (some subtasks never concluded) also
// lands in setFailed.
void ComposedTaskSpecification::subtasksDone()
{
    switch (subtasksResult()) {
    case TASK_CANCELED:
        setCanceled();
        break;
    case TASK_FINISHED:
        setFinished();
        break;
    default:
        setFailed();
        break;
    }
}

void ComposedTaskSpecification::connectSubtask(TaskSpecification *task)
{
    // finished and canceled pass through slots that keep the queues; error and message are
    // forwarded unchanged.
    connect(task, &TaskSpecification::finished, this, &ComposedTaskSpecification::onSubTaskFinished);
    connect(task, &TaskSpecification::canceled, this, &ComposedTaskSpecification::onSubTaskCanceled);
    connect(task, &TaskSpecification::error, this, &TaskSpecification::error);
    connect(task, &TaskSpecification::updateProgress, this, &ComposedTaskSpecification::onUpdateProgress);
    connect(task, &TaskSpecification::message, this, &TaskSpecification::message);
    // The slot is protected in TaskSpecification: named through this class.
    connect(this, &TaskSpecification::otherTaskCancelled, task, &ComposedTaskSpecification::onOtherTaskCancelled);
}

// The default hooks accept every subtask.
bool ComposedTaskSpecification::subtaskStarting(TaskSpecification *)
{
    return true;
}

bool ComposedTaskSpecification::subtaskFinished(TaskSpecification *)
{
    return true;
}

void ComposedTaskSpecification::addSubtask(TaskSpecification *task)
{
    Q_ASSERT(task && !m_AllTasks.contains(task));
    m_AllTasks.append(task);
    m_WaitingTasks.append(task);
    connectSubtask(task);
    // The new subtask's current progress counts at once.
    setProgress(subtaskProgressSum());
}

void ComposedTaskSpecification::startSubtasks()
{
    Q_ASSERT(!isConcluded()); // a task is executed at most once
    // Set before any start, so a cancel() from here on is forwarded to the subtasks.
    m_State = TASK_RUNNING;
    const int n = std::min<int>(m_MaxParallel, m_WaitingTasks.size());
    // Nothing waits: subtasksResult over an empty list reports TASK_FINISHED.
    if (n == 0) {
        m_DoneReported = true;
        subtasksDone();
        return;
    }
    // Example: five waiting subtasks with m_MaxParallel 2 queue two starts; the other three follow
    // as subtasks finish.
    for (int i = 0; i < n; ++i)
        emit startNextTask();
}

// Precedence: a failed subtask, then a hook failure, then a cancelled subtask, then all finished,
// then a cancel request, then a sent broadcast. Example: one finished, one cancelled and one
// waiting subtask give TASK_CANCELED; all finished despite a cancel request gives TASK_FINISHED.
qint32 ComposedTaskSpecification::subtasksResult() const
{
    bool anyCanceled = false;
    bool allFinished = true;
    for (const TaskSpecification *task : m_AllTasks) {
        switch (task->state()) {
        case TASK_FAILED:
            return TASK_FAILED;
        case TASK_CANCELED:
            anyCanceled = true;
            allFinished = false;
            break;
        case TASK_FINISHED:
            break;
        default:
            allFinished = false;
            break;
        }
    }
    if (m_HookFailed)
        return TASK_FAILED;
    if (anyCanceled)
        return TASK_CANCELED;
    if (allFinished)
        return TASK_FINISHED;
    if (m_CancelRequested)
        return TASK_CANCELED;
    if (m_OtherCancelSent)
        return TASK_FAILED;
    return TASK_RUNNING;
}

void ComposedTaskSpecification::deleteSubtasks()
{
    for (TaskSpecification *task : qAsConst(m_AllTasks)) {
        // Both directions are cut before deleteLater, so signals from a subtask on its way out
        // reach neither this task's slots nor, through broadcasts, the subtask.
        disconnect(task, nullptr, this, nullptr);
        disconnect(this, nullptr, task, nullptr);
        task->deleteLater();
    }
    m_AllTasks.clear();
    m_WaitingTasks.clear();
    m_RunningTasks.clear();
    m_DoneTasks.clear();
}

void ComposedTaskSpecification::resetSubtasks()
{
    // m_CancelRequested is kept, so an earlier cancel request still stops the new set.
    Q_ASSERT(m_State == TASK_RUNNING && m_RunningTasks.isEmpty());
    deleteSubtasks();
    m_DoneReported = false;
    m_OtherCancelSent = false;
    m_HookFailed = false;
}

void ComposedTaskSpecification::onStartNextTask()
{
    // After a stop, a queued start only checks whether the run is over.
    if (m_WaitingTasks.isEmpty() || m_OtherCancelSent || m_CancelRequested || m_HookFailed) {
        reportDoneIfIdle();
        return;
    }
    TaskSpecification *task = m_WaitingTasks.first();
    // The hook is asked before the subtask leaves m_WaitingTasks, so a refused subtask stays
    // waiting and never starts.
    if (!subtaskStarting(task)) {
        m_HookFailed = true;
        reportDoneIfIdle();
        return;
    }
    m_WaitingTasks.removeFirst();
    m_RunningTasks.append(task);
    // Bookkeeping comes first: a subtask that concludes inside execute() is found in
    // m_RunningTasks.
    task->execute();
}

void ComposedTaskSpecification::onUpdateProgress(qreal)
{
    setProgress(subtaskProgressSum());
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification *task)
{
    if (!takeConcludedSubtask(task))
        return;
    if (!subtaskFinished(task))
        m_HookFailed = true;
    TestHooks::crashPoint("task finished");
    // One finished subtask frees one slot.
    emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification *task)
{
    if (!takeConcludedSubtask(task))
        return;
    if (!m_OtherCancelSent) {
        m_OtherCancelSent = true;
        emit otherTaskCancelled(task);
    }
    // No start is queued after a cancellation; the run ends when the last running subtask
    // concludes.
    reportDoneIfIdle();
}

qreal ComposedTaskSpecification::subtaskProgressSum() const
{
    qreal sum = 0.0;
    for (const TaskSpecification *task : m_AllTasks)
        sum += task->progress();
    return sum;
}

// Moves a subtask that has just concluded to m_DoneTasks. A subtask may only
// conclude once; a second conclusion signal, or one from a subtask that
// concluded without being started (e.g. inside cancel()), must not unbalance
// the bookkeeping. Returns false when the signal is to be ignored.
bool ComposedTaskSpecification::takeConcludedSubtask(TaskSpecification *task)
{
    if (!m_RunningTasks.removeOne(task) && !m_WaitingTasks.removeOne(task))
        return false;
    m_DoneTasks.append(task);
    return true;
}

void ComposedTaskSpecification::reportDoneIfIdle()
{
    // m_DoneReported keeps the conclusion to one per run, however many paths reach this.
    if (m_RunningTasks.isEmpty() && !m_DoneReported) {
        m_DoneReported = true;
        subtasksDone();
    }
}
