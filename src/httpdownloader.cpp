#include "httpdownloader.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>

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
    // This object belongs to the owner's thread, so the slot is queued there.
    connect(manager, &QNetworkAccessManager::finished, this, &HTTPDownloader::on_downloadFinished);
    manager->get(m_Request);
    exec();
    delete manager; // also disposes of a reply it still owns
}

void HTTPDownloader::on_downloadFinished(QNetworkReply *reply)
{
    if (reply->error() != QNetworkReply::NoError)
        qDebug() << "Version query failed:" << reply->errorString();
    const QByteArray data = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    emit download_available(data);
    reply->deleteLater();
    quit();
}
