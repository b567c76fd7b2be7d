/*
 * Starts an HTTPDownloader for the version-server URL. When download_available delivers the body,
 * it parses the body into channel versions, emits them and schedules its own deletion.
 */
#include "updatechecker.h"

#include "httpdownloader.h"
#include "versionserverclient.h"

#include <QNetworkRequest>

UpdateChecker::UpdateChecker(QObject *parent) : QObject(parent) {}

QUrl UpdateChecker::defaultUrl()
{
    return QUrl(QString::fromUtf8(versionServerUrl().c_str()), QUrl::TolerantMode);
}

void UpdateChecker::startCheck()
{
    startCheck(defaultUrl());
}

void UpdateChecker::startCheck(const QUrl &url)
{
    // No headers, no attributes: redirects are not followed.
    auto *downloader = new HTTPDownloader(QNetworkRequest(url));
    connect(downloader, &HTTPDownloader::download_available, this, &UpdateChecker::on_updateCheckAvailable);
    downloader->start(QThread::InheritPriority);
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData)
{
    VersionQueryResult result;
    UpdateVersions versions;
    if (parseVersions(updateData.constData(), uint32_t(updateData.size()), result) == PARSE_VERSIONS_OK) {
        for (const std::string &name : result.channelNames) {
            // Each channel name maps to its version number as decimal text and its version string.
            // A failed parse leaves the map empty, and that empty map is emitted just the same.
            const QString number = QString::number(quint32(channelVersionNumber(result, name)), 10);
            const std::string text = channelVersionString(result, name);
            versions.insert(QString::fromUtf8(name.data(), int(name.size())),
                            UpdateVersionPair(number, QString::fromUtf8(text.data(), int(text.size()))));
        }
    }
    emit update_available(versions);
    // Deferred, because this object is still inside the slot the downloader's signal called.
    deleteLater();
}
