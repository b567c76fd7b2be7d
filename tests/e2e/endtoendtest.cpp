/*
 * Drives each end-to-end test through fixed steps: publish a release from trees(1) and trees(2)
 * into image(), serve that image with nginx, install version 1 into the sandbox, start its updater
 * with the server's URLs in the environment, then judge what it left. prepareTrees must come
 * before publish reads the trees, and serve before startInstalledUpdater, which takes the server's
 * base URL. m_Server, m_Sandbox and m_Updater are shared across these calls, and TearDown ends
 * whatever a run left going. The expect methods poll the sandbox's log and client starts, then
 * compare the installed tree with the expected version.
 */
#include "endtoendtest.h"

#include "demokeys.h"
#include "sampletrees.h"
#include "signalwait.h"
#include "testpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

namespace vm3test {

void EndToEndTest::SetUp()
{
    // Skips rather than fails on a machine without nginx or without the publisher build.
    if (NginxServer::executable().isEmpty())
        GTEST_SKIP() << "nginx is not installed";
    if (!QFile::exists(binaryDir() + "/tools/vm3publish"))
        GTEST_SKIP() << "vm3publish is not built";
    ASSERT_TRUE(m_Dir.isValid());
}

void EndToEndTest::TearDown()
{
    if (m_Updater.state() != QProcess::NotRunning) {
        m_Updater.kill();
        m_Updater.waitForFinished();
    }
    // The staged updater of step two is not m_Updater's process, so the sandbox ends it too, and
    // the wait lets it exit before the fixture's temporary folder goes.
    m_Sandbox.endStrayProcesses();
    waitUntil([&] { return m_Sandbox.runningProcesses().isEmpty(); });
}

void EndToEndTest::prepareTrees()
{
    for (int version : {1, 2}) {
        const QString tree = trees(version);
        // Copies only a tree not yet there, so files a test wrote into the trees before calling
        // publish, as addAwkwardFiles does, are kept.
        if (!QFileInfo::exists(tree)) {
            ASSERT_TRUE(copyTree(builtSampleTreesWithTestUpdater() + "/v" + QString::number(version), tree));
        }
    }
}

void EndToEndTest::publish(const QStringList &extraArguments, int version, const QString &versionText, int over)
{
    prepareTrees();
    // The shared release fits only the default arguments over unchanged trees; extra arguments,
    // another version or a tree a test altered fall through to a fresh vm3publish run.
    if (extraArguments.isEmpty() && version == 2 && versionText == "3.1.0" && over == 1 && treesAsBuilt()) {
        // The release every such test publishes: made once, copied for each test to serve or spoil.
        SampleRelease release;
        QString error;
        ASSERT_TRUE(sharedRelease(builtSampleTreesWithTestUpdater(), {"--channel", "stable=2:3.1.0"}, release, &error))
            << error.toStdString();
        ASSERT_TRUE(copyTree(release.image, image()));
        return;
    }
    // A fresh run signs with the demo private key.
    const QString key = writeKeyFile(m_Dir.path() + "/key", "demo_private.der", demoPrivateKeyDer());
    QStringList arguments{"--old",          contentsDir(trees(over)),
                          "--new",          contentsDir(trees(version)),
                          "--version",      QString::number(version),
                          "--version-text", versionText,
                          "--key",          key,
                          "--out",          image()};
    // The default channel names this version unless the caller gave one: version 2 with "3.1.0"
    // gives "stable=2:3.1.0".
    if (!extraArguments.contains("--channel"))
        arguments << "--channel"
                  << "stable=" + QString::number(version) + ":" + versionText;
    QString output;
    ASSERT_EQ(runVm3publish(arguments + extraArguments, &output), 0) << output.toStdString();
}

bool EndToEndTest::treesAsBuilt() const
{
    for (int version : {1, 2}) {
        const QString built = builtSampleTreesWithTestUpdater() + "/v" + QString::number(version);
        // Any difference between a built sample tree and its copy means a test changed it.
        if (!treeDifferences(built, trees(version)).isEmpty())
            return false;
    }
    return true;
}

void EndToEndTest::serve()
{
    m_Server.setRoot(image());
    ASSERT_TRUE(m_Server.start()) << m_Server.errorString().toStdString();
}

void EndToEndTest::serveAndInstall()
{
    serve();
    ASSERT_TRUE(m_Sandbox.install(trees(1)));
}

void EndToEndTest::startInstalledUpdater(const QStringList &environmentSettings)
{
    QProcessEnvironment environment = m_Sandbox.environment();
    const QString base = m_Server.baseUrl();
    environment.insert("VM3_TEST_VERSION_SERVER_URL", base + "/versions.pb");
    environment.insert("VM3_TEST_IMAGE_SERVER_URL", base + "/");
    environment.insert("VM3_TEST_ANSWER", "yes");
    for (const QString &setting : environmentSettings)
        environment.insert(setting.section('=', 0, 0), setting.section('=', 1));
    m_Updater.setProcessEnvironment(environment);
    m_Updater.setProcessChannelMode(QProcess::MergedChannels);
    // With m_RunAs, its first entry is the program and the rest, with the updater's path appended,
    // its arguments.
    if (m_RunAs.isEmpty())
        m_Updater.start(m_Sandbox.installedUpdater(), QStringList());
    else
        m_Updater.start(m_RunAs.first(), m_RunAs.mid(1) << m_Sandbox.installedUpdater());
    ASSERT_TRUE(m_Updater.waitForStarted());
}

bool EndToEndTest::waitForLog(const QString &text) const
{
    return waitUntil([&] { return logShows(text); }, kRunLimitMs);
}

bool EndToEndTest::waitUntilNoUpdaterRuns() const
{
    return waitUntil([&] { return m_Sandbox.runningProcesses().isEmpty(); }, kRunLimitMs);
}

// The updater's own output (a sanitizer's report, a crash) comes before its
// long log, so that a shortened test report still shows it.
QString EndToEndTest::failureContext()
{
    // readAll drains the merged output, so a second call shows only what came after the first.
    return "== updater output\n" + QString::fromLocal8Bit(m_Updater.readAll()) + m_Sandbox.updaterLog();
}

void EndToEndTest::expectCompleteUpdateToVersion2()
{
    // Step one ends once the starter script has opened the staged updater.
    ASSERT_TRUE(m_Updater.waitForFinished(kRunLimitMs)) << failureContext().toStdString();
    EXPECT_EQ(m_Updater.exitCode(), 0) << failureContext().toStdString();

    // Step two, in the staged updater, ends with the client's start.
    ASSERT_TRUE(waitUntil([&] { return !m_Sandbox.clientStarts().isEmpty(); }, kRunLimitMs))
        << failureContext().toStdString();
    // Waits for step two's updater to exit too, so the tree compared below no longer changes.
    ASSERT_TRUE(waitUntilNoUpdaterRuns());
    const QStringList starts = m_Sandbox.clientStarts();
    // Exactly one client start; a second would mean the client was started twice.
    ASSERT_EQ(starts.size(), 1) << starts.join("\n").toStdString();
    EXPECT_TRUE(starts[0].startsWith("started 2 3.1.0")) << starts[0].toStdString();

    const QString log = m_Sandbox.updaterLog();
    EXPECT_TRUE(log.contains("Received version from remote server:")) << log.toStdString();
    EXPECT_TRUE(log.contains("onStartNewUpdater")) << log.toStdString();
    EXPECT_TRUE(log.contains("startVm3Client")) << log.toStdString();
    // Any message box fails a run meant to complete.
    EXPECT_FALSE(log.contains("Message box")) << log.toStdString();

    const QStringList differences = treeDifferences(trees(2), m_Sandbox.installTree(), kNotInTrees);
    EXPECT_TRUE(differences.isEmpty()) << differences.join("\n").toStdString() << "\n" << log.toStdString();
    // The installation's update.ini keeps what it has installed, but not the update record.
    QSettings state(m_Sandbox.contents() + "/SharedSupport/update.ini", QSettings::IniFormat);
    EXPECT_FALSE(state.contains("current/version")) << "the update record is gone";
    EXPECT_EQ(state.value("installed/version").toString(), "2");
    for (const QString &area : m_Sandbox.workingAreas())
        EXPECT_TRUE(QDir(area).entryList({"velmorine_temp_*"}, QDir::Dirs).isEmpty()) << area.toStdString();
    // Nothing under the updater's names and owned by the updater's user may stay in the shared
    // temporary folder.
    EXPECT_EQ(updatersFiles(m_Sandbox.tempDir()), QStringList());
    EXPECT_EQ(handOverFiles(), QStringList());
}

QStringList EndToEndTest::updatersFiles(const QString &dir) const
{
    QStringList found;
    const QStringList names{"velmorine_temp_*", "velmorine_update_log", "update.sh", "vm3clientupdateargs"};
    for (const QFileInfo &entry :
         QDir(dir).entryInfoList(names, QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        // The entry's own owner: a link another user planted is theirs,
        // whoever owns what it points to.
        struct stat own;
        // A failed lstat, as for an entry gone meanwhile, leaves the entry out.
        if (::lstat(QFile::encodeName(entry.filePath()).constData(), &own) == 0 && own.st_uid == m_UpdaterUid)
            found << entry.fileName();
    }
    return found;
}

QStringList EndToEndTest::handOverFiles() const
{
    QStringList found;
    // A starter script in a working area counts whoever owns it; only the shared folder's files
    // are filtered by owner, through updatersFiles.
    for (const QString &area : m_Sandbox.workingAreas()) {
        if (QFileInfo::exists(area + "/update.sh"))
            found << area + "/update.sh";
    }
    for (const QString &name : updatersFiles(m_Sandbox.tempDir())) {
        if (name == "update.sh" || name == "vm3clientupdateargs")
            found << m_Sandbox.tempDir() + "/" + name;
    }
    return found;
}

void EndToEndTest::expectFailedRunLeftVersion1()
{
    // A failed run must reach the update error box; then the tree must match version 1 and no
    // client may have started.
    EXPECT_TRUE(waitForLog("Message box \"Update\"")) << failureContext().toStdString();
    const QStringList differences = treeDifferences(trees(1), m_Sandbox.installTree(), kNotInTrees);
    EXPECT_TRUE(differences.isEmpty()) << differences.join("\n").toStdString();
    EXPECT_TRUE(m_Sandbox.clientStarts().isEmpty());
}

} // namespace vm3test
