#pragma once
// One HTTP GET on a thread of its own: the network access manager lives on
// that thread, the finish slot runs on the thread that owns this object.
// A failure that waiting may mend (the server refused or closed the
// connection, answered 5xx, 408 or 429) is tried again after a RetryBackoff
// pause, at most kMaxAttempts in all; a definite answer is delivered at once.
// Single use; deletes itself once its thread has ended.
#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

#include <atomic>

class QNetworkAccessManager;
class QNetworkReply;

class HTTPDownloader : public QThread
{
    Q_OBJECT
public:
    explicit HTTPDownloader(const QNetworkRequest &request);
    ~HTTPDownloader() override;

    static constexpr int kMaxAttempts = 5;

    // Downloaders not yet deleted, process-wide: each one must delete itself.
    static int liveCount();

signals:
    // The response body, or an empty array when the transfer failed.
    void download_available(QByteArray data);

protected:
    void run() override;

private slots:
    virtual void on_downloadFinished(QNetworkReply *reply);

private:
    static bool worthRetrying(const QNetworkReply *reply);
    void sendRequest();

    QNetworkRequest m_Request;
    QNetworkAccessManager *m_Manager = nullptr; // lives on this downloader's thread
    int m_Attempt = 1;
    static std::atomic<int> s_LiveCount;
};
