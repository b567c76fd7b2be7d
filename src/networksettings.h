#pragma once
// How the updater reaches its servers: the proxy and the number of parallel
// downloads an installation's update.ini asks for, and the certificate
// authorities every secure connection of the process trusts.
#include <QByteArray>
#include <QString>

class QNetworkProxy;

class NetworkSettings
{
public:
    // Parallel downloads when update.ini names none, or 0 or less.
    static constexpr int kDefaultStreams = 6;

    // Group `update` of the state file at iniPath: `proxy` (default empty)
    // and `streams`.
    static void read(const QString &iniPath, QString *proxy, int *streams);

    // The HTTP proxy the `proxy` setting names (a URL with host and optional
    // port, 3128 by default); an empty setting means no proxy. False for one
    // that names no host: downloads through it would go nowhere.
    static bool proxyFor(const QString &setting, QNetworkProxy *proxy);

    // Adds the certificate authorities of PEM text to those every secure
    // connection of the process trusts; certificates are still checked.
    // Returns how many were added.
    static int trustCertificateAuthorities(const QByteArray &pem);
    // The authorities compiled in (VM3_EXTRA_CA_BUNDLE); generated at build time.
    static QByteArray builtInCertificateAuthorities();
    // Trusts the built-in authorities, once per process, before the first
    // connection.
    static void trustBuiltInCertificateAuthorities();
};
