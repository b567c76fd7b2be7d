/*
 * Builds the run's configuration in a fixed order: parseCommandLineOptions first reads update.ini
 * for the channel and image server, then takes client type and version from the command line.
 * While the version is still 0, getDefaultParameters starts a version query whose answer, through
 * on_updateAvailable, sets it and emits ready. setVersion never overwrites a nonzero version, so
 * an alpha channel's alphaRevno, read first, wins over later sources. The channel base URL lives
 * in a function-local static shared by every instance in the process.
 */
#include "configuration.h"

#include "commandline.h"
#include "installationpaths.h"
#include "networksettings.h"
#include "releasenames.h"
#include "updatechecker.h"
#include "updateinidata.h"
#include "workingarea.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

const char *const kIniName = vm3release::kStateFileName;

// A function-local static: one value for the process, created on first use.
QString &channelBaseUrlStorage()
{
    static QString url;
    return url;
}

QString &defaultChannelBaseUrlOverride()
{
    // Empty means the compiled-in server applies.
    static QString url;
    return url;
}

} // namespace

const char *const Configuration::kQueryFailedText = "Failed to query latest client\nversion from update server.";

Configuration::Configuration(QObject *parent) : QObject(parent) {}

QString Configuration::channelBaseUrl()
{
    return channelBaseUrlStorage();
}

void Configuration::setChannelBaseUrl(const QString &url)
{
    channelBaseUrlStorage() = url.endsWith('/') ? url : url + '/';
}

void Configuration::setDefaultChannelBaseUrl(const QString &url)
{
    // An empty value stays empty, so it keeps meaning "no override".
    defaultChannelBaseUrlOverride() = url.isEmpty() || url.endsWith('/') ? url : url + '/';
}

QString Configuration::defaultChannelBaseUrl()
{
    if (!defaultChannelBaseUrlOverride().isEmpty())
        return defaultChannelBaseUrlOverride();
    return QStringLiteral(VM3_SERVER_SCHEME "://") + VM3_IMAGE_SERVER_HOST + "/updater-images/client/";
}

void Configuration::setVersionServerUrl(const QUrl &url)
{
    m_VersionServerUrl = url;
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList &arguments)
{
    qDebug() << "parseCommandLineOptions" << arguments;
    const CommandLine line(arguments);
    m_ClientUpdate = line.step();
    // Read before the arguments so that setVersion sees an alphaRevno already in place.
    getUpdateChannel();

    switch (line.form()) {
    case CommandLine::Form::StepOption:
        qDebug() << "CLIENTUPDATE" << (m_ClientUpdate == UpdateStep::Client ? "true" : "false");
        // A step option may be followed by a client type and version; without them the defaults
        // apply.
        if (line.clientIndex() >= 0) {
            if (!takeClientArguments(line.arguments(), line.clientIndex()))
                return false;
            // Empty or "#" text leaves m_NewVersionString for the server's answer.
            if (!line.versionText().isEmpty())
                m_NewVersionString = line.versionText();
        }
        // Fills only what is missing: the client type if still empty, a query only if the version
        // is still 0.
        getDefaultParameters();
        break;
    case CommandLine::Form::ClientArguments:
        if (!takeClientArguments(line.arguments(), line.clientIndex()))
            return false;
        break;
    case CommandLine::Form::Empty:
    case CommandLine::Form::Unrecognised:
        qDebug() << "Empty cmdline params";
        getDefaultParameters();
        break;
    }

    // Only a version the person asked for may be older than the installed one.
    m_VersionFromCommandLine = m_VersionFromCommandLine && line.isOwn();
    // With a query under way, the answer completes the configuration.
    if (!m_QueryStarted)
        m_Ready = true;
    return true;
}

bool Configuration::takeClientArguments(const QStringList &arguments, int index)
{
    if (index >= arguments.size()) {
        emit fatalError("No client type specified");
        return false;
    }
    m_ClientType = arguments[index];
    if (index + 1 >= arguments.size()) {
        emit fatalError("No client version specified");
        return false;
    }
    // Example: with alphaRevno 500 already set, an argument 400 leaves the version at 500 and
    // m_VersionFromCommandLine false; an argument "0" also gives false.
    const bool taken = m_NewVersion == 0; // the alpha channel's alphaRevno wins
    if (!setVersion(arguments[index + 1], "Invalid version nr (%1)"))
        return false;
    m_VersionFromCommandLine = taken && m_NewVersion != 0;
    return true;
}

bool Configuration::setVersion(const QString &text, const QString &errorMessage)
{
    // The alpha channel's alphaRevno wins over any other source.
    if (m_NewVersion != 0)
        return true;
    bool ok = false;
    // Base 10: "12a" or an empty text fails and reports the text through %1.
    const int version = text.toInt(&ok, 10);
    if (!ok) {
        emit fatalError(errorMessage.arg(text));
        return false;
    }
    m_NewVersion = version;
    return true;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    // The configuration folder is searched first, then the installation folder; the first file
    // found is used.
    QString iniFile = configDir() + kIniName;
    bool exists = QFileInfo::exists(iniFile);
    qDebug() << "Update ini check #1 in CONFIG" << iniFile << exists;
    if (exists) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        iniFile = installationFolder() + "/" + kIniName;
        exists = QFileInfo::exists(iniFile);
        qDebug() << "Update ini check #2 in INSTALL" << iniFile << exists;
        if (!exists) {
            // No update.ini: stable channel, compiled-in server, version from the server.
            m_Channel = Channel::Stable;
            m_NewVersion = 0;
            setChannelBaseUrl(defaultChannelBaseUrl());
            qDebug() << "No update.ini found, using stable channel, URL =" << channelBaseUrl();
            return;
        }
        qDebug() << "Found INSTALL/update.ini";
    }

    QSettings settings(iniFile, QSettings::IniFormat);
    settings.beginGroup("Channel");
    const QString alphaUrl = settings.value("alpha").toString();
    // Both spellings of the key are accepted.
    const bool beta = settings.value("beta", false).toBool() || settings.value("Beta", false).toBool();
    // A nonempty alpha URL wins over the beta flag; a missing alphaRevno gives 0, so the version
    // is still asked from the server.
    if (!alphaUrl.isEmpty()) {
        m_Channel = Channel::Alpha;
        m_NewVersion = settings.value("alphaRevno", 0).toInt();
        setChannelBaseUrl(alphaUrl);
        qDebug() << "Alpha channel detected, URL =" << channelBaseUrl();
    } else {
        m_Channel = beta ? Channel::Beta : Channel::Stable;
        m_NewVersion = 0;
        setChannelBaseUrl(defaultChannelBaseUrl());
        qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << channelBaseUrl();
    }
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_ClientType;
    if (m_ClientType.isEmpty()) {
        m_ClientType = CommandLine::defaultClientType(m_ClientUpdate);
        qDebug() << "clientType" << m_ClientType;
    }
    if (m_NewVersion == 0) {
        // Parented to this, so it is deleted with the configuration.
        auto *checker = new UpdateChecker(this);
        connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable);
        m_QueryStarted = true;
        // An empty URL lets the checker use its own server.
        if (m_VersionServerUrl.isEmpty())
            checker->startCheck();
        else
            checker->startCheck(m_VersionServerUrl);
    }
    return true;
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    // An empty list means the query brought nothing; ready is not emitted.
    if (versions.isEmpty()) {
        emit updateQueryFailed(QString::fromUtf8(kQueryFailedText));
        return;
    }
    // The channel is passed by number: Stable 0, Beta 1, Alpha 2.
    const UpdateVersionPair version = versionForChannel(versions, static_cast<int>(m_Channel));
    qDebug() << "Received version from remote server:" << version;
    if (version.first.isEmpty()) {
        emit fatalError("Update server returned no version");
        return;
    }
    if (!setVersion(version.first, "Update server returned invalid version nr (%1)"))
        return;
    m_NewVersionString = version.second;
    m_Ready = true;
    emit ready();
}

bool Configuration::initalizeStart(const QString &tempDir, const QString &installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    // A given folder is used as is; otherwise a new one is made.
    if (!tempDir.isEmpty())
        m_TempDir = tempDir;
    else if (!createTempDir())
        return false;
    m_InstallDir = installDir.isEmpty() ? defaultInstallDir() : installDir;
    return true;
}

bool Configuration::createTempDir()
{
    if (QDir::tempPath().isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError("Unable to get temp directory.");
        return false;
    }
    QString problem;
    // Three outcomes: a path; an empty path with the problem described; or an empty path with no
    // reason.
    const QString dir = WorkingArea::makeUpdateDirectory(&problem);
    if (!dir.isEmpty()) {
        m_TempDir = dir;
        return true;
    }
    if (!problem.isEmpty()) {
        qDebug() << "*Error* No private working folder:" << problem;
        emit fatalError(tr("No private working folder for the update (%1).").arg(problem));
        return false;
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError("Unable to create temp directory.");
    return false;
}

void Configuration::readNetworkSettings()
{
    NetworkSettings::trustBuiltInCertificateAuthorities();
    // Proxy and stream count land in m_Proxy and m_Streams.
    NetworkSettings::read(UpdateIniData::iniPath(), &m_Proxy, &m_Streams);
}
