#include "taskprobe.h"

#include "signalwait.h"

namespace vm3test {

TaskProbe::TaskProbe(TaskSpecification *task) : m_Task(task)
{
    connect(task, &TaskSpecification::message, this, [this](const QString &text) { messages << text; });
    connect(task, &TaskSpecification::error, this, [this](const QString &text) { errors << text; });
    connect(task, &TaskSpecification::updateProgress, this, [this](qreal value) { progress << value; });
    connect(task, &TaskSpecification::finished, this, [this] { ++m_Finished; });
    connect(task, &TaskSpecification::canceled, this, [this] { ++m_Canceled; });
}

qint32 TaskProbe::waitForEnd()
{
    waitUntil([this] { return concluded(); });
    return m_Task->state();
}

qint32 TaskProbe::run()
{
    m_Task->execute();
    return waitForEnd();
}

qint32 runTask(TaskSpecification *task, QStringList *messages)
{
    TaskProbe probe(task);
    const qint32 state = probe.run();
    if (messages)
        *messages = probe.messages;
    return state;
}

const char *stateName(qint32 state)
{
    switch (state) {
    case TaskSpecification::TASK_IDLE:
        return "TASK_IDLE";
    case TaskSpecification::TASK_RUNNING:
        return "TASK_RUNNING";
    case TaskSpecification::TASK_FINISHED:
        return "TASK_FINISHED";
    case TaskSpecification::TASK_FAILED:
        return "TASK_FAILED";
    case TaskSpecification::TASK_CANCELED:
        return "TASK_CANCELED";
    }
    return "?";
}

} // namespace vm3test
