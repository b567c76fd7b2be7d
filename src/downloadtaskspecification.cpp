#include "downloadtaskspecification.h"

#include "configuration.h"

#include <QDebug>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {
constexpr qint64 kPieceSize = 4096;
constexpr int kWriteBlockSize = 64 * 1024;
}

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager *network, const QString &remotePath,
                                                     qint32 versionNumber, const QString &localFilePath,
                                                     qint64 expectedSize, QObject *parent, qreal weight)
    : TaskSpecification(parent, weight),
      m_Network(network),
      m_RemotePath(remotePath),
      m_VersionNumber(versionNumber),
      m_File(localFilePath),
      m_ExpectedSize(expectedSize),
      m_InitialExpectedSize(expectedSize)
{
    m_Pending.reserve(kWriteBlockSize);
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    // A task deleted mid-transfer must not leave a partial file behind.
    if (m_Reply)
        abortDownload();
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_RemotePath;
    emit message(tr("Downloading %1").arg(m_RemotePath));
    m_State = TASK_RUNNING;
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    // Unbuffered: every write error shows at once, none is left for close().
    if (!m_File.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        emit error(tr("Unable to create file %1 for saving").arg(m_File.fileName()));
        setFailed();
        return;
    }
    const QUrl url(Configuration::channelBaseUrl() + QString::number(m_VersionNumber) + "/" + m_RemotePath,
                   QUrl::TolerantMode);
    qDebug() << "Requesting download of" << url;
    m_Reply = sendRequest(QNetworkRequest(url));
    if (!m_Reply) {
        m_File.close();
        m_File.remove();
        emit error(tr("Download failed to initialize"));
        setFailed();
        return;
    }
    if (!m_Reply->isRunning()) {
        retryOrFail(m_Reply->errorString());
        return;
    }
    connect(m_Reply, &QNetworkReply::downloadProgress, this, &DownloadTaskSpecification::onDownloadProgress);
    connect(m_Reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(m_Reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
    connect(m_Reply, &QNetworkReply::metaDataChanged, this, &DownloadTaskSpecification::onMetaDataChanged);
}

QNetworkReply *DownloadTaskSpecification::sendRequest(const QNetworkRequest &request)
{
    return m_Network->get(request);
}

void DownloadTaskSpecification::abortDownload()
{
    if (m_Reply) {
        m_Reply->disconnect(this);
        m_Reply->deleteLater();
        m_Reply = nullptr;
    }
    m_IdleTicks = 0;
    m_Pending.resize(0);
    if (m_File.isOpen()) {
        m_File.close();
        m_File.remove();
    }
    m_BytesAtLastPoll = 0;
    m_ExpectedSize = m_InitialExpectedSize;
    m_BytesReceived = 0;
    setProgress(0.0);
}

bool DownloadTaskSpecification::retryOrFail(const QString &reason)
{
    abortDownload();
    emit message(reason);
    if (m_Retries < kMaxRestarts) {
        ++m_Retries;
        startDownload();
        return true;
    }
    emit message(tr("Unable to download %1").arg(m_RemotePath));
    m_File.remove();
    setFailed();
    return false;
}

bool DownloadTaskSpecification::writeAvailableData()
{
    for (;;) {
        if (!m_Reply)
            return true;
        m_IdleTicks = 0;
        if (m_Reply->bytesAvailable() <= 0)
            return true;
        const qint64 room = qMin(kPieceSize, qint64(m_Pending.capacity() - m_Pending.size()));
        const int used = m_Pending.size();
        m_Pending.resize(used + int(room));
        const qint64 read = m_Reply->read(m_Pending.data() + used, room);
        m_Pending.resize(used + int(qMax<qint64>(read, 0)));
        if (read == 0)
            return true;
        if (read < 0) {
            retryOrFail(m_Reply->errorString());
            return false;
        }
        m_BytesReceived += read;
        if (m_Pending.size() >= m_Pending.capacity() && !writePending())
            return false;
        if (m_ExpectedSize > 0)
            setProgress(qMin(1.0, double(m_BytesReceived) / double(m_ExpectedSize)));
    }
}

// The pieces read from the reply are written in blocks: one write call per
// block instead of per piece keeps loopback transfers at the network's pace.
bool DownloadTaskSpecification::writePending()
{
    if (m_Pending.isEmpty())
        return true;
    const qint64 toWrite = m_Pending.size();
    const qint64 written = m_File.write(m_Pending.constData(), toWrite);
    m_Pending.resize(0);
    if (written < 0) {
        retryOrFail(m_File.errorString());
        return false;
    }
    if (written < toWrite) {
        retryOrFail(tr("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                        .arg(m_File.fileName())
                        .arg(toWrite)
                        .arg(written));
        return false;
    }
    return true;
}

void DownloadTaskSpecification::onReadyRead()
{
    writeAvailableData();
}

void DownloadTaskSpecification::onDownloadProgress(qlonglong /*bytesReceived*/, qlonglong bytesTotal)
{
    if (bytesTotal > 0 && m_ExpectedSize == -1)
        m_ExpectedSize = bytesTotal;
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!m_Reply)
        return;
    const QVariant status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
        retryOrFail(tr("%1 returned %2").arg(m_RemotePath).arg(status.toInt()));
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!m_Reply)
        return;
    if (m_Reply->error() != QNetworkReply::NoError) {
        if (m_Reply->error() == QNetworkReply::AuthenticationRequiredError)
            m_Reply->close();
        retryOrFail(m_Reply->errorString());
        return;
    }
    if (!writeAvailableData() || !writePending())
        return;
    m_Reply->close();
    m_Reply->deleteLater();
    m_Reply = nullptr;
    m_File.close();
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    const bool exists = QFileInfo::exists(m_File.fileName());
    qDebug() << "Download finished:" << m_RemotePath << m_File.fileName() << m_File.isOpen() << exists;
    // The file was created by this attempt; if something removed it meanwhile
    // the attempt produced nothing and counts as failed.
    if (!exists) {
        retryOrFail(tr("Downloaded file %1 has vanished").arg(m_File.fileName()));
        return;
    }
    emit message(tr("Downloading %1 finished").arg(m_RemotePath));
    setFinished();
}

void DownloadTaskSpecification::getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed,
                                                    bool &downloading)
{
    done = quint64(m_BytesReceived);
    total = m_ExpectedSize < 0 ? 0 : quint64(m_ExpectedSize);
    speed = quint64(m_BytesReceived - m_BytesAtLastPoll);
    m_BytesAtLastPoll = m_BytesReceived;
    if (m_State != TASK_RUNNING || !m_Reply)
        return;
    const qint32 idle = m_IdleTicks++;
    if (idle < kTolerableIdlePolls)
        downloading = true;
    else
        retryOrFail(tr("file %1 timed out").arg(m_RemotePath));
}

void DownloadTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (m_State == TASK_RUNNING) {
        abortDownload();
        setCanceled();
    }
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification * /*other*/)
{
    if (m_Reply) {
        emit message(tr("Abort downloading %1").arg(m_RemotePath));
        abortDownload();
    }
    setFailed();
}
