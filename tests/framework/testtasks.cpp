/*
 * Implements the hand-driven test tasks. The leaf counts its calls, optionally journals its start
 * and reports configured download figures. The composed task turns its planned subtasks into real
 * ones when executed.
 */
#include "testtasks.h"

ScriptedTask::ScriptedTask(const QString &name, TaskJournal *journal, QObject *parent, qreal weight)
    : TaskSpecification(parent, weight), name(name), m_Journal(journal)
{}

void ScriptedTask::execute()
{
    ++executeCount;
    // The journal is optional; without one, only executeCount records the start.
    if (m_Journal)
        m_Journal->entries << "start " + name;
    m_State = TASK_RUNNING;
}

void ScriptedTask::cancel()
{
    ++cancelCount;
    // Forwarding keeps the base class's cancel request in effect, so the count is bookkeeping on
    // top of the normal behaviour.
    TaskSpecification::cancel();
}

void ScriptedTask::handleOtherTaskCancelled(TaskSpecification *other)
{
    othersCancelled << other;
}

void ScriptedTask::getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading)
{
    done += m_Done;
    total += m_Total;
    speed += m_Speed;
    // The flag is OR-ed in, so a single downloading source makes the combined flag true.
    downloading = downloading || m_Downloading;
}

void ScriptedTask::setDownloadFigures(quint64 done, quint64 total, quint64 speed, bool downloading)
{
    m_Done = done;
    m_Total = total;
    m_Speed = speed;
    m_Downloading = downloading;
}

TestComposedTask::TestComposedTask(qint32 maxParallel, QObject *parent, qreal weight)
    : ComposedTaskSpecification(maxParallel, parent, weight)
{}

void TestComposedTask::execute()
{
    for (TaskSpecification *task : qAsConst(m_Planned))
        addSubtask(task);
    // Clearing the plan means a second execute adds no subtask twice.
    m_Planned.clear();
    // All planned subtasks are added before startSubtasks is called.
    startSubtasks();
}

void TestComposedTask::subtasksDone()
{
    ++subtasksDoneCount;
    ComposedTaskSpecification::subtasksDone();
}
