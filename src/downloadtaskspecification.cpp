#include "downloadtaskspecification.h"

#include "asyncrun.h"
#include "checksigfunc.h"
#include "configuration.h"
#include "retrybackoff.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslError>
#include <QThreadPool>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {
constexpr qint64 kPieceSize = 4096;
constexpr int kWriteBlockSize = 64 * 1024;
constexpr int kStatusOk = 200;
constexpr int kStatusPartialContent = 206;
constexpr int kStatusNotFound = 404;
constexpr int kStatusGone = 410;
constexpr int kStatusRangeNotSatisfiable = 416;

// First byte position of a Content-Range answer ("bytes FIRST-LAST/TOTAL"); -1 when malformed.
qint64 contentRangeStart(const QByteArray &header)
{
    static const QRegularExpression form(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(header.trimmed()));
    bool ok = false;
    const qint64 start = match.hasMatch() ? match.captured(1).toLongLong(&ok) : -1;
    return ok ? start : -1;
}
} // namespace

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager *network, const QString &remotePath,
                                                     qint32 versionNumber, const QString &localFilePath,
                                                     qint64 expectedSize, QObject *parent, qreal weight)
    : TaskSpecification(parent, weight), m_Network(network), m_RemotePath(remotePath), m_VersionNumber(versionNumber),
      m_LocalPath(localFilePath), m_File(localFilePath + kPartialSuffix), m_ExpectedSize(expectedSize),
      m_InitialExpectedSize(expectedSize)
{
    m_Pending.reserve(kWriteBlockSize);
    m_RetryTimer.setSingleShot(true);
    // Never early: a server's Retry-After is a lower bound.
    m_RetryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_RetryTimer, &QTimer::timeout, this, &DownloadTaskSpecification::startDownload);
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    if (m_Reply)
        abortDownload(PartialFile::Keep);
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
    ++m_Attempt;
    m_HeadChecked = false;
    m_SslErrors.clear();
    if (!openPartialFile()) {
        emit error(tr("Unable to create file %1 for saving").arg(m_LocalPath));
        setFailed();
        return;
    }
    m_ResumeOffset = m_File.size();
    m_BytesReceived = m_ResumeOffset;
    m_BytesAtLastPoll = m_ResumeOffset;
    if (m_InitialExpectedSize > 0 && m_ResumeOffset == m_InitialExpectedSize) {
        // Complete from an earlier attempt that ended before it was checked.
        m_File.close();
        bodyComplete();
        return;
    }
    // The remote path names a file: '#', '?' and '%' in it are part of the name, not URL syntax.
    const QString remotePath = QString::fromLatin1(QUrl::toPercentEncoding(m_RemotePath, "/"));
    const QUrl url(Configuration::channelBaseUrl() + QString::number(m_VersionNumber) + "/" + remotePath,
                   QUrl::TolerantMode);
    QNetworkRequest request(url);
    if (m_ResumeOffset > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_ResumeOffset) + "-");
    qDebug() << "Requesting download of" << url << "from byte" << m_ResumeOffset;
    m_Reply = sendRequest(request);
    if (!m_Reply) {
        m_File.close();
        emit error(tr("Download failed to initialize"));
        setFailed();
        return;
    }
    if (!m_Reply->isRunning()) {
        retryReplyError(PartialFile::Keep);
        return;
    }
    connect(m_Reply, &QNetworkReply::downloadProgress, this, &DownloadTaskSpecification::onDownloadProgress);
    connect(m_Reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(m_Reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
    connect(m_Reply, &QNetworkReply::metaDataChanged, this, &DownloadTaskSpecification::onMetaDataChanged);
    connect(m_Reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) {
        for (const QSslError &e : errors)
            m_SslErrors << e.errorString();
    });
}

// Opens the partial file for appending; bytes beyond what this download may
// hold cannot be a prefix of it and are dropped.
bool DownloadTaskSpecification::openPartialFile()
{
    // Unbuffered: every write error shows at once, none is left for close().
    if (!m_File.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return false;
    if (m_File.size() > sizeLimit() && !m_File.resize(0)) {
        m_File.close();
        return false;
    }
    return true;
}

QNetworkReply *DownloadTaskSpecification::sendRequest(const QNetworkRequest &request)
{
    return m_Network->get(request);
}

void DownloadTaskSpecification::abortDownload(PartialFile partial)
{
    m_RetryTimer.stop();
    if (m_Reply) {
        m_Reply->disconnect(this);
        m_Reply->deleteLater();
        m_Reply = nullptr;
    }
    m_IdleTicks = 0;
    m_Verifying = false;
    QString unused;
    if (partial == PartialFile::Keep && m_File.isOpen() && !writeBlock(&unused))
        partial = PartialFile::Discard;
    m_Pending.resize(0);
    if (m_File.isOpen())
        m_File.close();
    if (partial == PartialFile::Discard)
        m_File.remove();
    // What is kept still counts in the window's figures while the next attempt waits.
    m_BytesReceived = partial == PartialFile::Keep && m_File.exists() ? m_File.size() : 0;
    m_BytesAtLastPoll = qMin(m_BytesAtLastPoll, m_BytesReceived);
    m_ExpectedSize = m_InitialExpectedSize;
    setProgress(0.0);
}

// Ends the attempt; the next one follows after a pause, so that a server that
// turns many updaters away at once sees them come back spread out.
bool DownloadTaskSpecification::retryOrFail(const QString &reason, PartialFile partial, AttemptFailure kind,
                                            qint64 retryAfterMs)
{
    logFailedAttempt(kind, reason);
    if (m_Retries >= kMaxRestarts) {
        // What was kept stays in the partial file for the next run to resume.
        failWithoutRetry(reason, partial);
        return false;
    }
    abortDownload(partial);
    emit message(reason);
    ++m_Retries;
    const qint64 pause = RetryBackoff::shared().pauseMs(m_Retries, retryAfterMs);
    qDebug() << "Retrying" << m_RemotePath << "in" << pause << "ms";
    m_RetryTimer.start(int(qMin<qint64>(pause, INT_MAX)));
    emit message(tr("Retrying %1 in %2 s (attempt %3 of %4)")
                     .arg(m_RemotePath)
                     .arg(RetryBackoff::shownSeconds(pause))
                     .arg(m_Retries + 1)
                     .arg(kMaxRestarts + 1));
    return true;
}

bool DownloadTaskSpecification::retryReplyError(PartialFile partial)
{
    return retryOrFail(m_Reply->errorString(), partial, failureOf(m_Reply->error()));
}

DownloadTaskSpecification::AttemptFailure DownloadTaskSpecification::failureOf(int networkError)
{
    if (RetryBackoff::isConnectionFailure(networkError))
        return AttemptFailure::Connection;
    // Qt's content and server error ranges stand for HTTP statuses.
    const bool contentError = networkError >= QNetworkReply::ContentAccessDenied &&
                              networkError <= QNetworkReply::UnknownContentError;
    const bool serverError = networkError >= QNetworkReply::InternalServerError &&
                             networkError <= QNetworkReply::UnknownServerError;
    return contentError || serverError ? AttemptFailure::HttpStatus : AttemptFailure::Transfer;
}

void DownloadTaskSpecification::logFailedAttempt(AttemptFailure kind, const QString &reason) const
{
    static const char *const kinds[] = {"connection refused or closed by the server",
                                        "HTTP error",
                                        "content failed its check",
                                        "stalled",
                                        "transfer error",
                                        "local file error"};
    qDebug() << "Attempt" << m_Attempt << "of" << kMaxRestarts + 1 << "for" << m_RemotePath
             << "failed:" << kinds[int(kind)] << "-" << reason;
}

void DownloadTaskSpecification::failWithoutRetry(const QString &reason, PartialFile partial)
{
    abortDownload(partial);
    emit message(reason);
    emit message(tr("Unable to download %1").arg(m_RemotePath));
    setFailed();
}

qint64 DownloadTaskSpecification::sizeLimit() const
{
    return m_InitialExpectedSize >= 0 ? m_InitialExpectedSize : m_UnknownSizeLimit;
}

QString DownloadTaskSpecification::tooLargeReason() const
{
    return tr("%1 is larger than the %2 bytes expected").arg(m_RemotePath).arg(sizeLimit());
}

// Accepts the status and length of this attempt's answer once they are known;
// returns false when it ended the attempt.
bool DownloadTaskSpecification::checkResponseHead()
{
    if (m_HeadChecked || !m_Reply)
        return true;
    const QVariant status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return true;
    m_HeadChecked = true;
    const int code = status.toInt();
    if (code == kStatusPartialContent && m_ResumeOffset > 0) {
        if (!acceptResumedRange())
            return false;
    } else if (code == kStatusOk) {
        if (m_ResumeOffset > 0) {
            qDebug() << "Range not supported, downloading from the start:" << m_RemotePath;
            m_File.resize(0);
            m_ResumeOffset = m_BytesReceived = m_BytesAtLastPoll = 0;
        }
    } else {
        const QString reason = tr("%1 returned %2").arg(m_RemotePath).arg(code);
        const bool absent = code == kStatusNotFound || code == kStatusGone;
        if (m_Optional && absent) {
            abortDownload(PartialFile::Discard);
            qDebug() << "Not on the server, and not needed:" << m_RemotePath;
            setFinished();
            return false;
        }
        if (m_AbsenceIsFinal && absent) {
            // Waiting cannot change this answer: the other way is taken at once.
            logFailedAttempt(AttemptFailure::HttpStatus, reason);
            failWithoutRetry(reason, PartialFile::Discard);
            return false;
        }
        const qint64 retryAfter = RetryBackoff::retryAfterOf(code, m_Reply->rawHeader("Retry-After"));
        // A range beyond the file means the partial file is not a prefix of it.
        retryOrFail(reason, code == kStatusRangeNotSatisfiable ? PartialFile::Discard : PartialFile::Keep,
                    AttemptFailure::HttpStatus, retryAfter);
        return false;
    }
    const QVariant length = m_Reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && m_ResumeOffset + length.toLongLong() > sizeLimit()) {
        retryOrFail(tooLargeReason(), PartialFile::Discard, AttemptFailure::Content);
        return false;
    }
    return true;
}

bool DownloadTaskSpecification::acceptResumedRange()
{
    if (contentRangeStart(m_Reply->rawHeader("Content-Range")) == m_ResumeOffset)
        return true;
    retryOrFail(tr("%1 did not resume at byte %2").arg(m_RemotePath).arg(m_ResumeOffset), PartialFile::Discard,
                AttemptFailure::Content);
    return false;
}

bool DownloadTaskSpecification::writeAvailableData()
{
    for (;;) {
        if (!m_Reply)
            return true;
        m_IdleTicks = 0;
        if (!checkResponseHead())
            return false;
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
            retryReplyError(PartialFile::Keep);
            return false;
        }
        m_BytesReceived += read;
        if (m_BytesReceived > sizeLimit()) {
            retryOrFail(tooLargeReason(), PartialFile::Discard, AttemptFailure::Content);
            return false;
        }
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
    QString reason;
    if (writeBlock(&reason))
        return true;
    // The end of a file that failed to take a block is not trusted for resuming.
    retryOrFail(reason, PartialFile::Discard, AttemptFailure::LocalFile);
    return false;
}

bool DownloadTaskSpecification::writeBlock(QString *reason)
{
    if (m_Pending.isEmpty())
        return true;
    const qint64 toWrite = m_Pending.size();
    const qint64 written = m_File.write(m_Pending.constData(), toWrite);
    m_Pending.resize(0);
    if (written < 0) {
        *reason = m_File.errorString();
        return false;
    }
    if (written < toWrite) {
        *reason = tr("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                      .arg(m_LocalPath)
                      .arg(toWrite)
                      .arg(written);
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
        m_ExpectedSize = m_ResumeOffset + bytesTotal;
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    checkResponseHead();
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!m_Reply)
        return;
    if (m_Reply->error() != QNetworkReply::NoError) {
        if (m_Reply->error() == QNetworkReply::AuthenticationRequiredError)
            m_Reply->close();
        if (m_SslErrors.isEmpty() && m_Reply->error() != QNetworkReply::SslHandshakeFailedError) {
            retryReplyError(PartialFile::Keep);
            return;
        }
        const QString reason = tr("Certificate check failed for %1: %2")
                                   .arg(m_RemotePath,
                                        m_SslErrors.isEmpty() ? m_Reply->errorString() : m_SslErrors.join("; "));
        retryOrFail(reason, PartialFile::Keep, AttemptFailure::Transfer);
        return;
    }
    if (!writeAvailableData() || !writePending())
        return;
    m_Reply->close();
    m_Reply->deleteLater();
    m_Reply = nullptr;
    m_File.close();
    bodyComplete();
}

// The whole body is in the partial file: check it where a hash is known, on a
// worker thread, then put it under its final name.
void DownloadTaskSpecification::bodyComplete()
{
    if (m_ExpectedHash.isEmpty()) {
        publish();
        return;
    }
    m_Verifying = true;
    auto *check = new CheckSigFunc(m_File.fileName(), m_ExpectedHash);
    const qint32 attempt = m_Attempt;
    connect(
        check, &ASyncFunc::runResult, this, [this, attempt](bool matches) { onVerified(matches, attempt); },
        Qt::QueuedConnection);
    QThreadPool::globalInstance()->start(new ASyncRun(check));
}

void DownloadTaskSpecification::onVerified(bool matches, qint32 attempt)
{
    if (m_State != TASK_RUNNING || !m_Verifying || attempt != m_Attempt)
        return;
    m_Verifying = false;
    if (matches)
        publish();
    else
        retryOrFail(tr("Downloaded %1 does not match its SHA-512 in the product ini").arg(m_RemotePath),
                    PartialFile::Discard, AttemptFailure::Content);
}

void DownloadTaskSpecification::publish()
{
    // Something removed the file during the transfer: this attempt produced nothing.
    if (!QFileInfo::exists(m_File.fileName())) {
        retryOrFail(tr("Downloaded file %1 has vanished").arg(m_File.fileName()), PartialFile::Keep,
                    AttemptFailure::LocalFile);
        return;
    }
    // rename() replaces an earlier file of that name in one step.
    if (std::rename(QFile::encodeName(m_File.fileName()).constData(), QFile::encodeName(m_LocalPath).constData()) !=
        0) {
        retryOrFail(tr("Could not rename %1 to %2: %3")
                        .arg(m_File.fileName(), m_LocalPath, QString::fromLocal8Bit(std::strerror(errno))),
                    PartialFile::Keep, AttemptFailure::LocalFile);
        return;
    }
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    qDebug() << "Download finished:" << m_RemotePath << m_LocalPath << QFileInfo::exists(m_LocalPath);
    emit message(tr("Downloading %1 finished").arg(m_RemotePath));
    setFinished();
}

void DownloadTaskSpecification::getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading)
{
    done = quint64(m_BytesReceived);
    total = m_ExpectedSize < 0 ? 0 : quint64(m_ExpectedSize);
    speed = quint64(qMax<qint64>(0, m_BytesReceived - m_BytesAtLastPoll));
    m_BytesAtLastPoll = m_BytesReceived;
    if (m_State != TASK_RUNNING)
        return;
    // Waiting for the next attempt is part of downloading, not a stall.
    downloading = m_RetryTimer.isActive() || (m_Reply && m_IdleTicks < kTolerableIdlePolls);
}

void DownloadTaskSpecification::restartStalledDownloads()
{
    if (m_State != TASK_RUNNING || m_RetryTimer.isActive() || !m_Reply)
        return;
    if (m_IdleTicks++ >= kTolerableIdlePolls)
        retryOrFail(tr("file %1 timed out").arg(m_RemotePath), PartialFile::Keep, AttemptFailure::Stall);
}

void DownloadTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (m_State == TASK_RUNNING) {
        abortDownload(PartialFile::Keep);
        setCanceled();
    }
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    // A complete body under its check is not thrown away: like work on a
    // worker thread it runs to its end, and the file is kept when it matches.
    if (m_Verifying)
        return;
    if (m_Reply) {
        emit message(tr("Abort downloading %1").arg(m_RemotePath));
        abortDownload(PartialFile::Keep);
    }
    m_RetryTimer.stop();
    // A sibling that ended cancelled is a user abort that reached it first:
    // this download is part of the same abort, not a failure.
    if (other->state() == TASK_CANCELED)
        setCanceled();
    else
        setFailed();
}
