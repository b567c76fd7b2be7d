#pragma once
// The unit of update work. A task is started once with execute(), reports
// progress and texts while it runs and concludes by emitting exactly one of
// finished (success) or canceled (failure or cancellation; m_State tells which).
// Task objects live in the GUI thread and are only touched there.
#include <QObject>
#include <QString>

class TaskSpecification : public QObject
{
    Q_OBJECT

public:
    enum TaskState : qint32 {
        TASK_IDLE = 0,
        TASK_RUNNING = 1,
        TASK_FINISHED = 2,
        TASK_FAILED = 3,
        TASK_CANCELED = 4,
    };

    TaskSpecification(QObject *parent, qreal weight);
    ~TaskSpecification() override;

    // Makes TaskSpecification* usable in queued connections. Called by every
    // constructor as well, so calling it at start-up is only for clarity.
    static void registerMetaType();

    // Starts the work and sets TASK_RUNNING. Called at most once.
    virtual void execute() = 0;
    // Bytes received, bytes expected (0 = not announced yet), bytes since the
    // previous call, and whether a download is in progress. Composed tasks add
    // to the values passed in, so callers pass zeros.
    virtual void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading);
    // Called once a second after getDownloadProgress: a download that has
    // received nothing for too long is aborted and tried again (or fails).
    // Base behaviour: nothing.
    virtual void restartStalledDownloads();
    // Base behaviour only raises m_CancelRequested.
    virtual void cancel();
    // Reaction of a running task to the failure or cancellation of another task
    // of the tree. Base behaviour: nothing.
    virtual void handleOtherTaskCancelled(TaskSpecification *other);

    qint32 state() const { return m_State; }
    qreal weight() const { return m_Weight; }
    // Done fraction already multiplied by the weight.
    qreal progress() const { return m_Progress; }
    bool isCancelRequested() const { return m_CancelRequested; }
    bool isConcluded() const { return m_State >= TASK_FINISHED; }

signals:
    void finished(TaskSpecification *task);
    void canceled(TaskSpecification *task);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void message(QString message);
    void otherTaskCancelled(TaskSpecification *task);

protected slots:
    void onOtherTaskCancelled(TaskSpecification *task);

protected:
    void setProgress(qreal doneFrac);
    void setFinished();
    void setFailed();
    void setCanceled();

    bool m_CancelRequested = false;
    qreal m_Weight;
    qreal m_Progress = 0.0;
    qint32 m_State = TASK_IDLE;
};

Q_DECLARE_METATYPE(TaskSpecification *)
