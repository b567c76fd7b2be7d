#pragma once
// One update run: continues or cleans up an earlier unfinished update recorded
// in update.ini, records the new one, runs the main task, samples the download
// figures once a second and removes the update's temporary files after
// success. Owns the network access manager all downloads share.
#include <QObject>
#include <QString>

class Configuration;
class MainTaskSpecification;
class QNetworkAccessManager;
class QTimer;
class TaskSpecification;

class UpdateEngine : public QObject
{
    Q_OBJECT

public:
    enum EngineState : qint32 {
        PRE_INIT = 0,
        POST_INIT = 1,
        RUNNING = 2,
        FINISHED = 3,
        CANCELED = 4,
    };

    UpdateEngine(Configuration *config, QObject *parent = nullptr);

    // PRE_INIT only. True when the update is prepared and recorded (POST_INIT).
    bool initialize();
    // POST_INIT only. Starts the main task.
    bool startUpdate();
    bool isActive() const { return m_State == POST_INIT || m_State == RUNNING; }
    // CANCELED only. Back to PRE_INIT for a new initialize().
    void resetAfterCancel();

    qint32 state() const { return m_State; }
    QNetworkAccessManager *network() const { return m_Network; }
    MainTaskSpecification *mainTask() const { return m_MainTask; }

    // Rolls back (or, past its commit, completes) a client update that was
    // interrupted while it changed the installation: the one recorded in
    // update.ini, and the default installation of this updater. Runs at
    // start-up before anything else. True when something was recovered.
    static bool recoverInterruptedUpdate();

    // File housekeeping at start-up (BundleMaintenance does the work).
    static void removeOldFiles(const QString &dir);
    static void removeQt4Files(const QString &base);

public slots:
    void cancelUpdate();

signals:
    void fatalError(QString errorMessage);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void downloadProgress(qulonglong downloadDone, qulonglong downloadTotal, qulonglong speed, bool downloading);
    void message(QString message);
    void updateFinished();
    void updateCanceled();

private slots:
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();

private:
    void applyProxy();
    void rememberInstalledRelease();
    void cleanup();
    void releaseMainTask();

    qint32 m_State;
    Configuration *m_Config; // not owned
    MainTaskSpecification *m_MainTask;
    QTimer *m_Timer;
    QNetworkAccessManager *m_Network;
};
