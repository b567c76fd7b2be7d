// The whole two-step update as a user meets it: the installed version-1
// updater is started without arguments, asks the version server, runs step
// one, hands over through the starter script and the bundle launcher to the
// staged updater, which runs step two and starts the client. nginx serves
// the version answer and a release made by vm3publish; each test has its
// own server on a free port, installation and temporary folder.
#include "demokeys.h"
#include "nginxserver.h"
#include "sampletrees.h"
#include "signalwait.h"
#include "testpaths.h"
#include "updatesandbox.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <signal.h>

using namespace vm3test;

namespace {

// The window adds the auxiliary applications' library links after a client step.
const QStringList kNotInTrees = {"Velmorine 3 Client.app/Contents/SharedSupport/update.ini",
                                 "Velmorine 3 Client.app/Contents/SharedSupport/update.app/Contents/Frameworks"};
const int kRunLimitMs = 240000;

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Processes whose program lies below dir (the updaters of a sandbox, also
// when their file is already deleted).
QList<qint64> processesBelow(const QString &dir)
{
    QList<qint64> pids;
    const QString prefix = QFileInfo(dir).canonicalFilePath() + "/";
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (isPid && QFile::symLinkTarget("/proc/" + entry + "/exe").startsWith(prefix))
            pids << pid;
    }
    return pids;
}

class TwoStepUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (NginxServer::executable().isEmpty())
            GTEST_SKIP() << "nginx is not installed";
        if (!QFile::exists(binaryDir() + "/tools/vm3publish"))
            GTEST_SKIP() << "vm3publish is not built";
        ASSERT_TRUE(m_Dir.isValid());
    }

    void TearDown() override
    {
        // A run that failed waits in its error box: end what we started.
        for (qint64 pid : processesBelow(m_Dir.path()))
            ::kill(pid_t(pid), SIGKILL);
        waitUntil([&] { return processesBelow(m_Dir.path()).isEmpty(); });
    }

    // Both sample versions with the test build as their updater, published
    // as version 2 ("3.1.0") over version 1.
    void publish(const QStringList &extraArguments = {})
    {
        for (int version : {1, 2}) {
            const QString tree = trees(version);
            ASSERT_TRUE(copyTree(builtSampleTrees() + "/v" + QString::number(version), tree));
            const QString updater = contentsDir(tree) + "/SharedSupport/update.app/Contents/MacOS/update";
            QFile::remove(updater);
            ASSERT_EQ(QProcess::execute("strip", {"--strip-debug", "-o", updater,
                                                  binaryDir() + "/src/update_testbuild"}),
                      0);
            QFile::setPermissions(updater, QFile::permissions(updater) | QFileDevice::ExeOther
                                               | QFileDevice::ExeGroup | QFileDevice::ExeOwner);
        }
        const QString key = writeKeyFile(m_Dir.path() + "/key", "demo_private.der", demoPrivateKeyDer());
        QString output;
        ASSERT_EQ(runVm3publish(QStringList{"--old", contentsDir(trees(1)), "--new", contentsDir(trees(2)),
                                            "--version", "2", "--version-text", "3.1.0", "--key", key, "--out",
                                            image(), "--channel", "stable=2:3.1.0"}
                                    + extraArguments,
                                &output),
                  0)
            << output.toStdString();
    }

    void serveAndInstall()
    {
        m_Server.setRoot(image());
        ASSERT_TRUE(m_Server.start()) << m_Server.errorString().toStdString();
        ASSERT_TRUE(m_Sandbox.install(trees(1)));
    }

    // Starts the installed updater without arguments, as the client does.
    void startInstalledUpdater()
    {
        QProcessEnvironment environment = m_Sandbox.environment();
        environment.insert("VM3_TEST_VERSION_SERVER_URL", m_Server.baseUrl() + "/versions.pb");
        environment.insert("VM3_TEST_IMAGE_SERVER_URL", m_Server.baseUrl() + "/");
        environment.insert("VM3_TEST_ANSWER", "yes");
        m_Updater.setProcessEnvironment(environment);
        m_Updater.setProcessChannelMode(QProcess::MergedChannels);
        m_Updater.start(m_Sandbox.installedUpdater(), QStringList());
        ASSERT_TRUE(m_Updater.waitForStarted());
    }

    bool logShows(const QString &text) const { return m_Sandbox.updaterLog().contains(text); }
    bool waitForLog(const QString &text) const
    {
        return waitUntil([&] { return logShows(text); }, kRunLimitMs);
    }
    bool waitUntilNoUpdaterRuns() const
    {
        return waitUntil([&] { return processesBelow(m_Dir.path()).isEmpty(); }, kRunLimitMs);
    }

    QString trees(int version) const { return m_Dir.path() + "/trees/v" + QString::number(version); }
    QString image() const { return m_Dir.path() + "/image"; }
    QString failureContext() { return m_Sandbox.updaterLog() + QString::fromLocal8Bit(m_Updater.readAll()); }

    // The failure is shown in the window and the installation is version 1
    // exactly.
    void expectFailedRunLeftVersion1()
    {
        EXPECT_TRUE(waitForLog("Message box \"Update\"")) << failureContext().toStdString();
        const QStringList differences = treeDifferences(trees(1), m_Sandbox.installTree(), kNotInTrees);
        EXPECT_TRUE(differences.isEmpty()) << differences.join("\n").toStdString();
        EXPECT_TRUE(m_Sandbox.clientStarts().isEmpty());
    }

    QTemporaryDir m_Dir;
    NginxServer m_Server;
    UpdateSandbox m_Sandbox{m_Dir.path() + "/machine"};
    QProcess m_Updater;
};

TEST_F(TwoStepUpdateTest, InstalledUpdaterBringsVersion1ToVersion2AndStartsTheClientOnce)
{
    publish();
    serveAndInstall();
    startInstalledUpdater();

    // Step one ends once the starter script has opened the staged updater.
    ASSERT_TRUE(m_Updater.waitForFinished(kRunLimitMs)) << failureContext().toStdString();
    EXPECT_EQ(m_Updater.exitCode(), 0) << failureContext().toStdString();
    const QString script = read(m_Sandbox.tempDir() + "/update.sh");
    EXPECT_TRUE(script.contains(" --open-bundle ")) << script.toStdString();

    // Step two, in the staged updater, ends with the client's start.
    ASSERT_TRUE(waitUntil([&] { return !m_Sandbox.clientStarts().isEmpty(); }, kRunLimitMs))
        << failureContext().toStdString();
    ASSERT_TRUE(waitUntilNoUpdaterRuns());
    const QStringList starts = m_Sandbox.clientStarts();
    ASSERT_EQ(starts.size(), 1) << starts.join("\n").toStdString();
    EXPECT_TRUE(starts[0].startsWith("started 2 3.1.0")) << starts[0].toStdString();

    const QString log = m_Sandbox.updaterLog();
    EXPECT_TRUE(log.contains("Received version from remote server:")) << log.toStdString();
    EXPECT_TRUE(log.contains("onStartNewUpdater")) << log.toStdString();
    EXPECT_TRUE(log.contains("startVm3Client")) << log.toStdString();
    EXPECT_FALSE(log.contains("Message box")) << log.toStdString();

    const QStringList differences = treeDifferences(trees(2), m_Sandbox.installTree(), kNotInTrees);
    EXPECT_TRUE(differences.isEmpty()) << differences.join("\n").toStdString() << "\n" << log.toStdString();
    // The installation's update.ini keeps what it has installed, but not the update record.
    QSettings state(m_Sandbox.contents() + "/SharedSupport/update.ini", QSettings::IniFormat);
    EXPECT_FALSE(state.contains("current/version")) << "the update record is gone";
    EXPECT_EQ(state.value("installed/version").toString(), "2");
    EXPECT_TRUE(QDir(m_Sandbox.tempDir()).entryList({"velmorine_temp_*"}, QDir::Dirs).isEmpty());
    EXPECT_FALSE(QFile::exists(m_Sandbox.tempDir() + "/vm3clientupdateargs"));
}

TEST_F(TwoStepUpdateTest, DamagedLibraryOnTheServerFailsTheRunAndKeepsVersion1)
{
    publish();
    // Both the patch and the packed file of one library: no way to make it.
    int damaged = 0;
    QDirIterator it(image() + "/2/client/Frameworks", QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!QFileInfo(path).fileName().startsWith("libvmcore.dylib"))
            continue;
        QByteArray bytes = read(path);
        for (int i = bytes.size() / 3; i < bytes.size() / 3 + 64 && i < bytes.size(); ++i)
            bytes[i] = char(bytes[i] ^ 0x5a);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        ++damaged;
    }
    ASSERT_GE(damaged, 2);
    serveAndInstall();
    startInstalledUpdater();

    expectFailedRunLeftVersion1();
}

TEST_F(TwoStepUpdateTest, ServerGoneMidDownloadFailsTheRunAndKeepsVersion1)
{
    publish();
    // Files below the client folder come slowly, so the server is gone while
    // one of them comes (in whichever step fetches the first).
    m_Server.addServerLines("location /2/client/ { limit_rate 1k; }");
    serveAndInstall();
    startInstalledUpdater();

    ASSERT_TRUE(waitUntil([&] {
        const QString log = m_Sandbox.updaterLog();
        return log.contains("Requesting download of") && log.contains("/2/client/");
    }, kRunLimitMs)) << failureContext().toStdString();
    m_Server.stop();

    expectFailedRunLeftVersion1();
}

} // namespace
