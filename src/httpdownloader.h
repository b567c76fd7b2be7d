#pragma once
// One HTTP GET on a thread of its own: the network access manager lives on
// that thread, the finish slot runs on the thread that owns this object.
// Single use; deletes itself once its thread has ended.
#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

#include <atomic>

class QNetworkReply;

class HTTPDownloader : public QThread
{
    Q_OBJECT
public:
    explicit HTTPDownloader(const QNetworkRequest &request);
    ~HTTPDownloader() override;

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
    QNetworkRequest m_Request;
    static std::atomic<int> s_LiveCount;
};
