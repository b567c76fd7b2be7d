#pragma once
// Fetches one file from the file server (channel base URL + version + "/" +
// remote path) into a local file, streaming the body in small pieces. A failed
// attempt (network error, unexpected status, stall, write failure, a body
// larger than allowed, content that does not match the expected SHA-512) is
// restarted, at most 4 times, after a growing, jittered pause (RetryBackoff)
// that a server's Retry-After can lengthen; the details view is told when the
// next attempt comes. Stalls are detected by the engine's once-a-second
// getDownloadProgress poll.
//
// The body goes to the local path + kPartialSuffix and is renamed to the local
// path only once it is complete (and, when an expected SHA-512 is set,
// verified), so a file under the final name is always a finished download.
// The suffix holds ".vm3update", which no published name may hold, so the
// partial file of one download is never another download's final name. A partial file
// is kept when an attempt breaks off (dropped connection, stall, cancellation,
// even a crash) and the next attempt, in this run or a later one, asks the
// server for the missing bytes only; a server that ignores the range request
// is read from the start instead.
//
// Size bound: a download with a known size (the signed size of a product ini
// entry) ends its attempt as soon as the announced length or the bytes
// received exceed that size; one with unknown size (-1: the product ini and
// its signature) is held to kUnknownSizeLimit. A server sending endless data
// therefore never fills the disk.
#include "releasenames.h"
#include "taskspecification.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTimer>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    DownloadTaskSpecification(QNetworkAccessManager *network, const QString &remotePath, qint32 versionNumber,
                              const QString &localFilePath, qint64 expectedSize, QObject *parent, qreal weight);
    ~DownloadTaskSpecification() override;

    // When set (before execute()), a complete body counts only if its SHA-512
    // equals this hexadecimal digest (either case); otherwise the attempt
    // fails and the file is fetched again from byte 0.
    void setExpectedHash(const QString &sha512Hex) { m_ExpectedHash = sha512Hex; }
    // When set, an answer saying the file is not on the server (404, 410)
    // fails the task at once instead of being retried: for a file that has
    // another way to arrive, retrying a definite answer only delays that way.
    void setAbsenceIsFinal(bool final) { m_AbsenceIsFinal = final; }
    // When set, such an answer finishes the task without a file: for a file
    // that only newer releases have (the extra signatures).
    void setOptional(bool optional) { m_Optional = optional; }
    // The bound of a download of unknown size (kUnknownSizeLimit unless set).
    void setUnknownSizeLimit(qint64 limit) { m_UnknownSizeLimit = limit; }

    void execute() override;
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override;
    void restartStalledDownloads() override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification *other) override;

    const QString &remotePath() const { return m_RemotePath; }
    const QString &localFilePath() const { return m_LocalPath; }
    qint32 retries() const { return m_Retries; }
    // Between a failed attempt and the next one.
    bool isPausing() const { return m_RetryTimer.isActive(); }
    // Bytes of the file present so far, those resumed from an earlier attempt included.
    qint64 bytesReceived() const { return m_BytesReceived; }
    qint64 expectedSize() const { return m_ExpectedSize; }

    // Polls without data after which an attempt counts as stalled: the 16th
    // poll in a row without data ends it.
    static constexpr qint32 kTolerableIdlePolls = 15;
    static constexpr qint32 kMaxRestarts = 4;
    // Largest body accepted when no size is known. The packed product ini of a
    // large release is well below 1 MiB and its signature is 128 bytes.
    static constexpr qint64 kUnknownSizeLimit = 64 * 1024 * 1024;
    static constexpr const char *kPartialSuffix = vm3release::kPartialDownloadSuffix;

protected:
    virtual void downloadFinished();
    // Sends the GET of one attempt; null when the manager gave no reply.
    virtual QNetworkReply *sendRequest(const QNetworkRequest &request);

private slots:
    void onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();

private:
    enum class PartialFile { Keep, Discard };
    // Why an attempt failed, for the log: a busy server refusing or closing
    // connections calls for patience, the other kinds for a look at the
    // server's files or at this machine.
    enum class AttemptFailure { Connection, HttpStatus, Content, Stall, Transfer, LocalFile };

    void startDownload();
    bool openPartialFile();
    void abortDownload(PartialFile partial);
    bool retryOrFail(const QString &reason, PartialFile partial, AttemptFailure kind, qint64 retryAfterMs = -1);
    bool retryReplyError(PartialFile partial);
    void failWithoutRetry(const QString &reason, PartialFile partial);
    void logFailedAttempt(AttemptFailure kind, const QString &reason) const;
    static AttemptFailure failureOf(int networkError);
    bool checkResponseHead();
    bool acceptResumedRange();
    bool writeAvailableData();
    bool writePending();
    bool writeBlock(QString *reason);
    qint64 sizeLimit() const;
    QString tooLargeReason() const;
    void bodyComplete();
    void onVerified(bool matches, qint32 attempt);
    void publish();

    QNetworkAccessManager *m_Network; // not owned
    QNetworkReply *m_Reply = nullptr;
    qint32 m_IdleTicks = 0;
    QString m_RemotePath;
    qint32 m_VersionNumber;
    QString m_LocalPath;
    QFile m_File; // the partial file
    QString m_ExpectedHash;
    bool m_AbsenceIsFinal = false;
    bool m_Optional = false;
    qint64 m_UnknownSizeLimit = kUnknownSizeLimit;
    qint32 m_Retries = 0;
    qint32 m_Attempt = 0;
    qint64 m_BytesAtLastPoll = 0;
    qint64 m_ExpectedSize;
    qint64 m_InitialExpectedSize;
    qint64 m_BytesReceived = 0;
    qint64 m_ResumeOffset = 0;  // bytes on disk asked to be skipped in this attempt
    bool m_HeadChecked = false; // status and length of this attempt's answer accepted
    bool m_Verifying = false;   // the complete body's SHA-512 is being computed
    QStringList m_SslErrors;    // certificate problems of this attempt
    QByteArray m_Pending;       // read from the reply, not yet written
    QTimer m_RetryTimer;        // runs during the pause before the next attempt
};
