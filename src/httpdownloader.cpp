#include "httpdownloader.h"

#include "retrybackoff.h"

#include <QDateTime>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <climits>

std::atomic<int> HTTPDownloader::s_LiveCount{0};

HTTPDownloader::HTTPDownloader(const QNetworkRequest &request) : QThread(nullptr), m_Request(request)
{
    ++s_LiveCount;
    // Deleting the object from run() could destroy it before its thread has
    // ended, which Qt treats as fatal; finished() comes after that point.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

HTTPDownloader::~HTTPDownloader()
{
    --s_LiveCount;
}

int HTTPDownloader::liveCount()
{
    return s_LiveCount;
}

void HTTPDownloader::run()
{
    auto *manager = new QNetworkAccessManager;
    m_Manager = manager;
    // This object belongs to the owner's thread, so the slot is queued there.
    connect(manager, &QNetworkAccessManager::finished, this, &HTTPDownloader::on_downloadFinished);
    manager->get(m_Request);
    exec();
    delete manager; // also disposes of a reply it still owns
}

// Runs on the owner's thread; the GET itself must be issued on the manager's.
void HTTPDownloader::sendRequest()
{
    QNetworkAccessManager *manager = m_Manager;
    const QNetworkRequest request = m_Request;
    QMetaObject::invokeMethod(
        manager, [manager, request] { manager->get(request); }, Qt::QueuedConnection);
}

bool HTTPDownloader::worthRetrying(const QNetworkReply *reply)
{
    if (RetryBackoff::isConnectionFailure(reply->error()))
        return true;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 500 || status == 408 || status == 429;
}

void HTTPDownloader::on_downloadFinished(QNetworkReply *reply)
{
    // The reply belongs to the downloader's thread, which deletes it as soon
    // as it is told to: every use of it here comes before deleteLater().
    if (reply->error() != QNetworkReply::NoError && m_Attempt < kMaxAttempts && worthRetrying(reply)) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const qint64 retryAfter = RetryBackoff::retryAfterOf(status, reply->rawHeader("Retry-After"));
        const qint64 pause = RetryBackoff::shared().pauseMs(m_Attempt, retryAfter);
        qDebug() << "Version query attempt" << m_Attempt << "of" << kMaxAttempts << "failed:" << reply->errorString()
                 << "- retrying in" << pause << "ms";
        ++m_Attempt;
        reply->deleteLater();
        QTimer::singleShot(int(qMin<qint64>(pause, INT_MAX)), this, &HTTPDownloader::sendRequest);
        return;
    }
    if (reply->error() != QNetworkReply::NoError)
        qDebug() << "Version query failed:" << reply->errorString();
    const QByteArray data = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->deleteLater();
    emit download_available(data);
    quit();
}
