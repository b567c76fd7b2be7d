/*
 * The base task keeps its state, weight and weighted progress. setFinished, setFailed and
 * setCanceled set the final state before emitting the concluding signal, so receivers already read
 * the new state.
 */
#include "taskspecification.h"

#include <QMetaType>

TaskSpecification::TaskSpecification(QObject *parent, qreal weight) : QObject(parent), m_Weight(weight)
{
    registerMetaType();
}

TaskSpecification::~TaskSpecification() = default;

void TaskSpecification::registerMetaType()
{
    qRegisterMetaType<TaskSpecification *>("TaskSpecification*");
}

void TaskSpecification::restartStalledDownloads() {}

void TaskSpecification::getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading)
{
    done = 0;
    total = 0;
    speed = 0;
    downloading = false;
}

void TaskSpecification::cancel()
{
    m_CancelRequested = true;
}

void TaskSpecification::handleOtherTaskCancelled(TaskSpecification *) {}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification *task)
{
    // A task ignores its own cancellation and any notice that arrives while it is idle or already
    // concluded.
    if (task != this && m_State == TASK_RUNNING)
        handleOtherTaskCancelled(task);
}

void TaskSpecification::setProgress(qreal doneFrac)
{
    // Example: a task of weight 0.25 that is half done reports 0.5 * 0.25 = 0.125.
    m_Progress = doneFrac * m_Weight;
    emit updateProgress(m_Progress);
}

void TaskSpecification::setFinished()
{
    m_State = TASK_FINISHED;
    m_Progress = m_Weight;
    emit updateProgress(m_Weight);
    emit finished(this);
}

void TaskSpecification::setFailed()
{
    m_State = TASK_FAILED;
    emit canceled(this);
}

void TaskSpecification::setCanceled()
{
    m_State = TASK_CANCELED;
    emit canceled(this);
}
