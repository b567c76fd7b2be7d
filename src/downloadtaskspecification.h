#pragma once
// Fetches one file from the file server (channel base URL + version + "/" +
// remote path) into a local file, streaming the body in small pieces. A failed
// attempt (network error, status other than 200, stall, write failure) is
// restarted from byte 0, at most 4 times. Stalls are detected by the engine's
// once-a-second getDownloadProgress poll.
#include "taskspecification.h"

#include <QByteArray>
#include <QFile>
#include <QString>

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

    void execute() override;
    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification *other) override;

    const QString &remotePath() const { return m_RemotePath; }
    QString localFilePath() const { return m_File.fileName(); }
    qint32 retries() const { return m_Retries; }
    qint64 bytesReceived() const { return m_BytesReceived; }
    qint64 expectedSize() const { return m_ExpectedSize; }

    // Polls without data after which an attempt counts as stalled: the 16th
    // poll in a row without data ends it.
    static constexpr qint32 kTolerableIdlePolls = 15;
    static constexpr qint32 kMaxRestarts = 4;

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
    void startDownload();
    void abortDownload();
    bool retryOrFail(const QString &reason);
    bool writeAvailableData();
    bool writePending();

    QNetworkAccessManager *m_Network; // not owned
    QNetworkReply *m_Reply = nullptr;
    qint32 m_IdleTicks = 0;
    QString m_RemotePath;
    qint32 m_VersionNumber;
    QFile m_File;
    qint32 m_Retries = 0;
    qint64 m_BytesAtLastPoll = 0;
    qint64 m_ExpectedSize;
    qint64 m_InitialExpectedSize;
    qint64 m_BytesReceived = 0;
    QByteArray m_Pending; // read from the reply, not yet written
};
