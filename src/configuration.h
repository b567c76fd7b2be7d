#pragma once
// Everything an update run needs before it starts: the step, client type,
// channel and its image server, target version, directories and network
// settings. Filled from the command line (or the argument file left by the
// first step), update.ini and, when no version is known, the version server.
// The grammar of the command line is CommandLine's, the network settings are
// NetworkSettings', the folders installationpaths' and the update's
// temporary directory the working area's; this class puts them together.
#include "updatestep.h"
#include "updateversions.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

class Configuration : public QObject
{
    Q_OBJECT
public:
    // The release channel an installation follows.
    enum class Channel : qint32 {
        Stable = 0,
        Beta = 1,
        Alpha = 2,
    };

    explicit Configuration(QObject *parent = nullptr);

    // Parses the application's arguments; false ends the program (exit code 1).
    bool parseCommandLineOptions();
    // The same for a given list (entry 0 stands for the program; see CommandLine).
    bool parseCommandLineOptions(const QStringList &arguments);
    void getUpdateChannel();
    // Fills the default client type and starts a version query when the
    // version is still unknown. Always true.
    bool getDefaultParameters();
    // Empty arguments: a new temporary directory, the default installation directory.
    bool initalizeStart(const QString &tempDir, const QString &installDir);
    bool createTempDir();
    // Proxy and parallel downloads from update.ini (NetworkSettings).
    void readNetworkSettings();

    // Image server base URL of the channel; always ends with "/".
    static QString channelBaseUrl();
    // getUpdateChannel() sets it; tests of the download tasks set it directly.
    static void setChannelBaseUrl(const QString &url);
    static QString defaultChannelBaseUrl();
    // Replaces the compiled-in image server for the stable and beta channels
    // (empty restores it); only test builds of the updater call it.
    static void setDefaultChannelBaseUrl(const QString &url);

    // Client type from arguments[index], version from arguments[index + 1];
    // a missing entry or a non-numeric version is a fatal error.
    bool takeClientArguments(const QStringList &arguments, int index);

    // Where the version query goes: the compiled-in server unless set.
    void setVersionServerUrl(const QUrl &url);

    bool isReady() const { return m_Ready; }
    UpdateStep clientUpdate() const { return m_ClientUpdate; }
    Channel channel() const { return m_Channel; }
    QString clientType() const { return m_ClientType; }
    int newVersion() const { return m_NewVersion; }
    // The target version came from the person's own command line (not from
    // an argument file, nor from a first step that took it from the version
    // server): only then may it be older than the installed one.
    bool versionFromCommandLine() const { return m_VersionFromCommandLine; }
    QString newVersionString() const { return m_NewVersionString; }
    QString tempDir() const { return m_TempDir; }
    QString installDir() const { return m_InstallDir; }
    QString proxy() const { return m_Proxy; }
    int streams() const { return m_Streams; }

    static const char *const kQueryFailedText;

signals:
    // The target version became known through the version server.
    void ready();
    void fatalError(QString errorMessage);
    // The version query brought no answer; the window shows kQueryFailedText
    // in an error box titled "Error" and quits the event loop.
    void updateQueryFailed(QString errorMessage);

private slots:
    void on_updateAvailable(UpdateVersions versions);

private:
    bool setVersion(const QString &text, const QString &errorMessage);

    bool m_Ready = false;
    UpdateStep m_ClientUpdate = UpdateStep::Updater;
    Channel m_Channel = Channel::Stable;
    QString m_ClientType;
    int m_NewVersion = 0;
    bool m_VersionFromCommandLine = false;
    QString m_NewVersionString;
    QString m_TempDir;
    QString m_InstallDir;
    QString m_Proxy;
    int m_Streams = 0;

    QUrl m_VersionServerUrl;
    bool m_QueryStarted = false;
};
