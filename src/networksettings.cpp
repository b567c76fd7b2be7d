/*
 * Reads the proxy and stream count from an installation's update.ini, turns the proxy text into a
 * QNetworkProxy, and adds certificate authorities to Qt's process-wide default TLS configuration.
 * The built-in authorities are added through a function-local static, so at most once per process.
 */
#include "networksettings.h"

#include <QDebug>
#include <QList>
#include <QNetworkProxy>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

namespace {
constexpr quint16 kDefaultProxyPort = 3128;
}

void NetworkSettings::read(const QString &iniPath, QString *proxy, int *streams)
{
    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup("update");
    *proxy = settings.value("proxy", QString()).toString();
    *streams = settings.value("streams", kDefaultStreams).toInt();
    // toInt gives 0 for text that is not a number, so "streams=abc" also falls back to 6.
    if (*streams <= 0)
        *streams = kDefaultStreams;
}

bool NetworkSettings::proxyFor(const QString &setting, QNetworkProxy *proxy)
{
    if (setting.isEmpty()) {
        *proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        return true;
    }
    // TolerantMode lets Qt accept and repair minor slips in the text rather than rejecting it.
    const QUrl url(setting, QUrl::TolerantMode);
    // A URL without host ("proxy:8080" reads as scheme and path) would send
    // every download to nowhere; it is as unusable as an unparsable one.
    if (!url.isValid() || url.host().isEmpty())
        return false;
    *proxy = QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), static_cast<quint16>(url.port(kDefaultProxyPort)),
                           QString(), QString());
    return true;
}

int NetworkSettings::trustCertificateAuthorities(const QByteArray &pem)
{
    const QList<QSslCertificate> authorities = QSslCertificate::fromData(pem, QSsl::Pem);
    // No PEM certificate in the text leaves the default configuration as it was and reports 0.
    if (authorities.isEmpty())
        return 0;
    // The current default is read, extended and set back, so authorities trusted before are kept
    // rather than replaced.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(authorities);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return authorities.size();
}

void NetworkSettings::trustBuiltInCertificateAuthorities()
{
    // The lambda runs on the first call only; C++ makes concurrent first callers wait for it. Its
    // result exists only to give the static a value.
    static const bool trusted = [] {
        const QByteArray pem = builtInCertificateAuthorities();
        if (!pem.isEmpty())
            qDebug() << "Trusting built-in certificate authorities:" << trustCertificateAuthorities(pem);
        return true;
    }();
    Q_UNUSED(trusted);
}
