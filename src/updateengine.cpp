#include "updateengine.h"

#include "bundlemaintenance.h"
#include "commandline.h"
#include "configuration.h"
#include "crypto.h"
#include "installationpaths.h"
#include "maintaskspecification.h"
#include "networksettings.h"
#include "processtools.h"
#include "releasenames.h"
#include "releasestatement.h"
#include "replacejournal.h"
#include "updateinidata.h"
#include "workingarea.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTimer>

#include <cstdlib>
#include <ctime>

namespace {

constexpr int kTimerPeriodMs = 1000;

} // namespace

UpdateEngine::UpdateEngine(Configuration *config, QObject *parent)
    : QObject(parent), m_State(PRE_INIT), m_Config(config), m_MainTask(nullptr), m_Timer(new QTimer(this)),
      m_Network(new QNetworkAccessManager(this))
{
    connect(m_Timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    m_Config->readNetworkSettings();
    applyProxy();
}

void UpdateEngine::applyProxy()
{
    QNetworkProxy proxy;
    if (NetworkSettings::proxyFor(m_Config->proxy(), &proxy)) {
        m_Network->setProxy(proxy);
        return;
    }
    // The window connects to the engine only after constructing it.
    const QString text = tr("'%1' is an invalid proxy specification").arg(m_Config->proxy());
    QMetaObject::invokeMethod(
        this, [this, text] { emit fatalError(text); }, Qt::QueuedConnection);
}

bool UpdateEngine::initialize()
{
    Q_ASSERT(m_State == PRE_INIT);
    try {
        initCrypto();
    } catch (const crypt_exception &e) {
        emit fatalError(QString::fromLocal8Bit(e.what()));
        return false;
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    int version = 0;
    QString tempDir;
    QString installDir;
    if (UpdateIniData::get(&version, &tempDir, &installDir, nullptr)) {
        qDebug() << "Current version =" << version << "/ new version =" << m_Config->newVersion();
        QString problem;
        if (!WorkingArea::isPrivateDirectory(tempDir, &problem)) {
            // Another user may have made (or replaced) that folder: nothing
            // in it is used or removed, the update starts afresh.
            qDebug() << "Not using the previous session's folder:" << problem;
            emit message(tr("Previous update folder %1 is not private, starting afresh").arg(tempDir));
            tempDir.clear();
            if (version != m_Config->newVersion()) {
                installDir.clear();
                UpdateIniData::removeRecord();
            }
        } else if (version == m_Config->newVersion()) {
            qDebug() << "Continuing previous session";
            emit message(tr("Previous update session for v. %1 found").arg(version));
        } else {
            qDebug() << "Cleaning up previous session";
            emit message(tr("Cleanup previous session (v. %1, %2) files...").arg(version).arg(tempDir));
            bool hasParent = false;
            const bool removed = BundleMaintenance::removeTempDir(tempDir, &hasParent);
            if (hasParent)
                emit message(removed ? tr("Ok") : tr("Failed to remove directory"));
            tempDir.clear();
            installDir.clear();
            UpdateIniData::removeRecord();
        }
    }

    if (!m_Config->initalizeStart(tempDir, installDir))
        return false;

    qDebug() << "initialize";
    qDebug() << "modifying update.ini" << static_cast<qint32>(m_Config->clientUpdate());
    if (!UpdateIniData::modify(m_Config->newVersion(), m_Config->tempDir(), m_Config->installDir(),
                               m_Config->clientType())) {
        qDebug() << "Failed to write to update.ini";
        emit error(tr("Failed to write update.ini. The updater does not seem to have the required write "
                      "permissions."));
        return false;
    }
    m_State = POST_INIT;
    return true;
}

bool UpdateEngine::startUpdate()
{
    Q_ASSERT(m_State == POST_INIT);
    qDebug() << "Starting update";
    m_MainTask = new MainTaskSpecification(m_Network, m_Config, this, 1.0);
    connect(m_MainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_MainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_MainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_MainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(m_MainTask, &TaskSpecification::message, this, &UpdateEngine::message);
    m_State = RUNNING;
    m_Timer->start(kTimerPeriodMs);
    m_MainTask->execute();
    return true;
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING || !m_MainTask)
        return;
    quint64 done = 0;
    quint64 total = 0;
    quint64 speed = 0;
    bool downloading = false;
    m_MainTask->getDownloadProgress(done, total, speed, downloading);
    emit downloadProgress(done, total, speed, downloading);
    m_MainTask->restartStalledDownloads();
}

void UpdateEngine::cancelUpdate()
{
    if (m_State == RUNNING && m_MainTask)
        m_MainTask->cancel();
}

void UpdateEngine::onTaskFinished()
{
    // The main task concludes once; a late second signal finds no task.
    if (!m_MainTask)
        return;
    m_Timer->stop();
    cleanup();
    m_State = FINISHED;
    emit message(tr("Update successfully finished"));
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    if (!m_MainTask)
        return;
    m_Timer->stop();
    m_State = CANCELED;
    if (m_MainTask->state() == TaskSpecification::TASK_CANCELED)
        emit message(tr("User aborted update"));
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::resetAfterCancel()
{
    Q_ASSERT(m_State == CANCELED);
    m_State = PRE_INIT;
    if (m_MainTask) {
        disconnect(m_MainTask, nullptr, this, nullptr);
        releaseMainTask();
    }
}

void UpdateEngine::releaseMainTask()
{
    // Deferred: the task may still be inside the signal that concluded it.
    m_MainTask->deleteLater();
    m_MainTask = nullptr;
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    if (m_Config->clientUpdate() == UpdateStep::Client) {
        rememberInstalledRelease();
        qDebug() << "Removing temporary files";
        emit message(tr("Remove temporary files..."));
        QString tempDir;
        if (UpdateIniData::get(nullptr, &tempDir, nullptr, nullptr)) {
            if (WorkingArea::isPrivateDirectory(tempDir))
                BundleMaintenance::removeTempDir(tempDir);
            UpdateIniData::removeRecord();
        }
        // The hand-over's starter script, which has long ended, and the
        // argument file an older first step may have left: both only served
        // this update.
        QFile::remove(CommandLine::argumentFilePath());
        const QString script = ProcessTools::starterScriptPath();
        if (!script.isEmpty())
            QFile::remove(script);
        emit message(tr("Temporary files removed."));
    } else {
        // The temporary directory stays: the second step continues with it.
        UpdateIniData::removeRecord();
        qDebug() << "Deleted local update.ini" << UpdateIniData::iniPath();
        emit message(tr("Removed temporary update.ini"));
    }
}

bool UpdateEngine::recoverInterruptedUpdate()
{
    // The staged updater of a second step knows the installation from its
    // update record; the installed one, started by the client, is inside it.
    QStringList dirs;
    QString recorded;
    if (UpdateIniData::get(nullptr, nullptr, &recorded, nullptr) && !recorded.isEmpty())
        dirs << QDir::cleanPath(QDir(recorded).absolutePath());
    const QString installed = QDir::cleanPath(QDir(defaultInstallDir()).absolutePath());
    if (!dirs.contains(installed))
        dirs << installed;
    bool recovered = false;
    for (const QString &dir : dirs)
        recovered |= ReplaceJournal::recover(dir);
    return recovered;
}

// The client now is the version the verified product ini stated: later
// updates refuse older releases and inis without a statement. The state file
// of the installation keeps this, not the one of a second step, which goes
// with the temporary directory.
void UpdateEngine::rememberInstalledRelease()
{
    const QString ini = m_Config->tempDir() + "/" + vm3release::productIniName(m_Config->clientUpdate());
    if (ReleaseStatement::read(ini).form() != ReleaseStatement::VALID)
        return;
    const InstalledRelease release{m_Config->newVersion(), true};
    if (!UpdateIniData::recordInstalledRelease(UpdateIniData::installationIniPath(m_Config->installDir()), release))
        qDebug() << "Failed to record the installed release";
}

// Kept as the engine's operations, which start-up calls by these names.
void UpdateEngine::removeOldFiles(const QString &dir)
{
    BundleMaintenance::removeOldFiles(dir);
}

void UpdateEngine::removeQt4Files(const QString &base)
{
    BundleMaintenance::removeQt4Files(base);
}
