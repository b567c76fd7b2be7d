#include "configuration.h"

#include "releasenames.h"
#include "updatechecker.h"
#include "updateinidata.h"
#include "updatelog.h"
#include "workingarea.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>

namespace {

const char kClientUpdateOption[] = "--clientupdate";
const char kNoUserOption[] = "--nouser";
const char kArgumentFileName[] = "vm3clientupdateargs";
const char *const kIniName = vm3release::kStateFileName;
const int kDefaultStreams = 6;
const int kTempDirCandidates = 1000;
// Four or five short lines; anything much larger is not an argument file.
const qint64 kMaxArgumentFileSize = 64 * 1024;

QString &channelBaseUrlStorage()
{
    static QString url;
    return url;
}

QString &defaultChannelBaseUrlOverride()
{
    static QString url;
    return url;
}

bool isOption(const QString &argument)
{
    return argument == kNoUserOption || argument == kClientUpdateOption;
}

} // namespace

const char *const Configuration::kHandOverOption = "--handed-over";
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
    defaultChannelBaseUrlOverride() = url.isEmpty() || url.endsWith('/') ? url : url + '/';
}

QString Configuration::defaultChannelBaseUrl()
{
    if (!defaultChannelBaseUrlOverride().isEmpty())
        return defaultChannelBaseUrlOverride();
    return QStringLiteral(VM3_SERVER_SCHEME "://") + VM3_IMAGE_SERVER_HOST + "/updater-images/client/";
}

QString Configuration::configDir()
{
    const QString fromEnvironment = qEnvironmentVariable("VM3_CONFIG_DIR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment.endsWith('/') ? fromEnvironment : fromEnvironment + '/';
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Velmorine 3/";
}

QString Configuration::installationFolder()
{
    return QDir::cleanPath(QDir(updaterBaseDir()).absolutePath());
}

QString Configuration::defaultInstallDir()
{
    return updaterBaseDir() + "../";
}

QString Configuration::argumentFilePath()
{
    return QDir::tempPath() + "/" + kArgumentFileName;
}

QStringList Configuration::readArgumentFile()
{
    // Updaters before the working area left it in the shared temporary
    // folder; one that another user planted there (or could have written)
    // is no argument file of ours.
    QByteArray content;
    if (!WorkingArea::readOwnFile(argumentFilePath(), kMaxArgumentFileSize, &content))
        return QStringList();
    const int nul = content.indexOf('\0');
    if (nul >= 0)
        content.truncate(nul);
    // Only "\n" separates entries: a "\r" before it stays part of the entry.
    QStringList arguments = QString::fromLatin1(content).split('\n', Qt::SkipEmptyParts);
    arguments.prepend(QString());
    return arguments;
}

void Configuration::setVersionServerUrl(const QUrl &url)
{
    m_VersionServerUrl = url;
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(QStringList arguments)
{
    qDebug() << "parseCommandLineOptions" << arguments;
    bool ownCommandLine = true;
    if (arguments.size() <= 1) {
        arguments = readArgumentFile();
        ownCommandLine = false;
    }

    m_ClientUpdate = arguments.size() >= 2 && arguments[1] == kClientUpdateOption ? CLIENT_STEP : UPDATER_STEP;
    getUpdateChannel();

    if (arguments.size() < 2) {
        qDebug() << "Empty cmdline params";
        getDefaultParameters();
    } else if (isOption(arguments[1])) {
        qDebug() << "CLIENTUPDATE" << (arguments[1] == kClientUpdateOption ? "true" : "false");
        if (arguments.size() >= 4) {
            if (!takeClientArguments(arguments, 2))
                return false;
            if (arguments.size() >= 5 && arguments[4] != "#")
                m_NewVersionString = arguments[4];
            // The first step says so when its version came from the version
            // server rather than from the person who started it.
            if (arguments.size() >= 6 && arguments[5] == kHandOverOption)
                ownCommandLine = false;
        }
        getDefaultParameters();
    } else if (arguments.size() == 3) {
        if (!takeClientArguments(arguments, 1))
            return false;
    } else {
        qDebug() << "Empty cmdline params";
        getDefaultParameters();
    }

    // Only a version the person asked for may be older than the installed one.
    m_VersionFromCommandLine = m_VersionFromCommandLine && ownCommandLine;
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
            m_Channel = STABLE_CHANNEL;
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
    const bool beta = settings.value("beta", false).toBool() || settings.value("Beta", false).toBool();
    if (!alphaUrl.isEmpty()) {
        m_Channel = ALPHA_CHANNEL;
        m_NewVersion = settings.value("alphaRevno", 0).toInt();
        setChannelBaseUrl(alphaUrl);
        qDebug() << "Alpha channel detected, URL =" << channelBaseUrl();
    } else {
        m_Channel = beta ? BETA_CHANNEL : STABLE_CHANNEL;
        m_NewVersion = 0;
        setChannelBaseUrl(defaultChannelBaseUrl());
        qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << channelBaseUrl();
    }
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_ClientType;
    if (m_ClientType.isEmpty()) {
        m_ClientType = vm3release::productName(m_ClientUpdate != UPDATER_STEP);
        qDebug() << "clientType" << m_ClientType;
    }
    if (m_NewVersion == 0) {
        auto *checker = new UpdateChecker(this);
        connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable);
        m_QueryStarted = true;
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
    if (versions.isEmpty()) {
        emit updateQueryFailed(QString::fromUtf8(kQueryFailedText));
        return;
    }
    const UpdateVersionPair version = versionForChannel(versions, m_Channel);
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
    const QString area = WorkingArea::path(&problem);
    if (area.isEmpty()) {
        qDebug() << "*Error* No private working folder:" << problem;
        emit fatalError(tr("No private working folder for the update (%1).").arg(problem));
        return false;
    }
    const QString prefix = area + "/velmorine_temp_";
    for (int i = 0; i < kTempDirCandidates; ++i) {
        const QString candidate = prefix + QString::number(i);
        // mkdir fails for a name that exists by now: a directory is never
        // taken over, only made, and made private.
        if (!QFileInfo::exists(candidate) && WorkingArea::makePrivateDirectory(candidate)) {
            m_TempDir = candidate;
            return true;
        }
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError("Unable to create temp directory.");
    return false;
}

int Configuration::trustCertificateAuthorities(const QByteArray &pem)
{
    const QList<QSslCertificate> authorities = QSslCertificate::fromData(pem, QSsl::Pem);
    if (authorities.isEmpty())
        return 0;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(authorities);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return authorities.size();
}

void Configuration::readNetworkSettings()
{
    static const bool builtInTrusted = [] {
        const QByteArray pem = builtInCertificateAuthorities();
        if (!pem.isEmpty())
            qDebug() << "Trusting built-in certificate authorities:" << trustCertificateAuthorities(pem);
        return true;
    }();
    Q_UNUSED(builtInTrusted);
    QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
    settings.beginGroup("update");
    m_Proxy = settings.value("proxy", QString()).toString();
    m_Streams = settings.value("streams", kDefaultStreams).toInt();
    if (m_Streams <= 0)
        m_Streams = kDefaultStreams;
}
