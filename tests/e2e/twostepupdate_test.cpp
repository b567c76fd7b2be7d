// The whole two-step update as a user meets it: the installed version-1
// updater is started without arguments, asks the version server, runs step
// one, hands over through the starter script and the bundle launcher to the
// staged updater, which runs step two and starts the client. nginx serves
// the version answer and a release made by vm3publish; each test has its
// own server on a free port, installation and temporary folder.
#include "endtoendtest.h"
#include "sampletrees.h"
#include "signalwait.h"
#include "testauthority.h"
#include "testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSslSocket>

#include <signal.h>

using namespace vm3test;

namespace {

using TwoStepUpdateTest = EndToEndTest;

TEST_F(TwoStepUpdateTest, InstalledUpdaterBringsVersion1ToVersion2AndStartsTheClientOnce)
{
    publish();
    serveAndInstall();
    startInstalledUpdater();
    // This system has no `open`: step two ran, so the starter script used our launcher.
    expectCompleteUpdateToVersion2();
}

TEST_F(TwoStepUpdateTest, OverHttpsWithTheCertificateChecked)
{
    ASSERT_TRUE(QSslSocket::supportsSsl()) << "Qt finds no OpenSSL (scripts/setup.sh installs libssl3)";
    const QString certs = m_Dir.path() + "/certs";
    ASSERT_TRUE(QDir().mkpath(certs));
    TestAuthority authority(certs, "test-ca");
    ASSERT_TRUE(authority.isValid());
    const QString certificate = authority.issue("server", "IP:127.0.0.1");
    ASSERT_FALSE(certificate.isEmpty());
    publish();
    m_Server.enableTls(certificate + ".pem", certificate + ".key");
    serveAndInstall();
    ASSERT_TRUE(m_Server.baseUrl().startsWith("https://"));
    startInstalledUpdater({"VM3_TEST_CA_BUNDLE=" + authority.certificate()});
    expectCompleteUpdateToVersion2();
    for (const NginxLogEntry &entry : m_Server.accessLog()) {
        // A release signed by one key has no extra signatures: asked for, absent, not needed.
        const bool absentExtraSignatures = entry.path.endsWith(".sigs") && entry.status == 404;
        EXPECT_TRUE(entry.status == 200 || absentExtraSignatures) << entry.path.toStdString() << " " << entry.status;
    }
}

TEST_F(TwoStepUpdateTest, PatchesMissingFromTheServerAreReplacedByThePackedFiles)
{
    publish();
    QStringList removed;
    for (QDirIterator it(image() + "/2", QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        if (path.endsWith("_patch_") && QFile::remove(path))
            removed << path.mid(image().size());
    }
    ASSERT_FALSE(removed.isEmpty()) << "the release has patches";
    serveAndInstall();
    startInstalledUpdater();
    expectCompleteUpdateToVersion2();
    EXPECT_TRUE(logShows("could not be downloaded, downloading the full file")) << m_Sandbox.updaterLog().toStdString();
    // Each missing patch was asked for once by each step that needs it (the
    // updater's own files are in both), the 404 believed, and its packed file
    // (LZMA2 or gzip) fetched instead.
    for (const QString &patch : removed) {
        const QString packedPrefix = patch.left(patch.lastIndexOf('.')) + ".";
        int misses = 0;
        bool fetchedInstead = false;
        for (const NginxLogEntry &entry : m_Server.accessLog()) {
            misses += entry.path == patch && entry.status == 404;
            fetchedInstead |= entry.path.startsWith(packedPrefix) && !entry.path.endsWith("_patch_") &&
                              entry.status == 200;
        }
        EXPECT_TRUE(misses == 1 || misses == 2) << patch.toStdString() << ": " << misses;
        EXPECT_TRUE(fetchedInstead) << patch.toStdString();
    }
}

TEST_F(TwoStepUpdateTest, DamagedLibraryOnTheServerFailsTheRunAndKeepsVersion1)
{
    publish();
    // The packed file of one library, and its patch where the release has one: no way to make it.
    int damaged = 0;
    QDirIterator it(image() + "/2/client/Frameworks", QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!QFileInfo(path).fileName().startsWith("libvmcore.dylib"))
            continue;
        QByteArray bytes = readBytes(path);
        for (int i = bytes.size() / 3; i < bytes.size() / 3 + 64 && i < bytes.size(); ++i)
            bytes[i] = char(bytes[i] ^ 0x5a);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        ++damaged;
    }
    ASSERT_GE(damaged, 1);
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

    ASSERT_TRUE(waitUntil(
        [&] {
            const QString log = m_Sandbox.updaterLog();
            return log.contains("Requesting download of") && log.contains("/2/client/");
        },
        kRunLimitMs))
        << failureContext().toStdString();
    m_Server.stop();

    expectFailedRunLeftVersion1();
}

TEST_F(TwoStepUpdateTest, InstallCommandAskingForARebootEndsTheRunWithTheQuestion)
{
    // exit(1010) reaches the updater as 1010 & 0xFF, as on every POSIX system.
    const QString commands = m_Dir.path() + "/commands";
    ASSERT_TRUE(QDir().mkpath(commands));
    QFile script(commands + "/needs-reboot.sh");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho \"$@\" > \"$TMPDIR/needs-reboot.ran\"\nexit 1010\n");
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    QFile list(commands + "/commands.txt");
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write("postinstall required needs-reboot.sh __VM3_DIR__\n");
    list.close();
    publish({"--commands", list.fileName()});
    serveAndInstall();
    startInstalledUpdater();

    ASSERT_TRUE(waitForLog("onRebootWithConfirmation")) << failureContext().toStdString();
    ASSERT_TRUE(waitUntilNoUpdaterRuns()) << failureContext().toStdString();
    const QString log = m_Sandbox.updaterLog();
    EXPECT_TRUE(log.contains("Answering \"Confirm reboot\" with \"yes\"")) << log.toStdString();
    EXPECT_FALSE(log.contains("Message box")) << log.toStdString();
    // The files were in place before the command ran; the reboot replaces the client's start.
    const QString argument = QString::fromUtf8(readBytes(m_Sandbox.tempDir() + "/needs-reboot.ran").trimmed());
    ASSERT_TRUE(argument.startsWith("--")) << argument.toStdString();
    EXPECT_EQ(QFileInfo(argument.mid(2)).canonicalFilePath(), QFileInfo(m_Sandbox.contents()).canonicalFilePath());
    EXPECT_TRUE(QFile::exists(m_Sandbox.tempDir() + "/vm3_force_update"));
    EXPECT_TRUE(m_Sandbox.clientStarts().isEmpty());
    const QStringList differences = treeDifferences(
        trees(2), m_Sandbox.installTree(),
        kNotInTrees + QStringList{"Velmorine 3 Client.app/Contents/SharedSupport/vm3-commands"});
    EXPECT_TRUE(differences.isEmpty()) << differences.join("\n").toStdString() << "\n" << log.toStdString();
}

TEST_F(TwoStepUpdateTest, UserAbortDuringParallelDownloadsEndsCancelledAndKeepsVersion1)
{
    publish();
    // The client's files come slowly, so that several are on their way at once.
    m_Server.addServerLines("location /2/client/ { limit_rate 2k; }");
    serveAndInstall();
    startInstalledUpdater();

    ASSERT_TRUE(waitUntil(
        [&] {
            return m_Sandbox.updaterLog().count(QRegularExpression("Requesting download of [^\\n]*/2/client/")) >= 2;
        },
        kRunLimitMs))
        << failureContext().toStdString();
    // The user closes the window of whichever updater runs and confirms the abort.
    const QList<qint64> updaters = m_Sandbox.runningProcesses();
    ASSERT_EQ(updaters.size(), 1);
    ::kill(pid_t(updaters[0]), SIGUSR1);

    ASSERT_TRUE(waitUntilNoUpdaterRuns()) << failureContext().toStdString();
    const QString log = m_Sandbox.updaterLog();
    EXPECT_TRUE(log.contains("Answering \"Question\" with \"yes\"")) << log.toStdString();
    EXPECT_TRUE(log.contains("onUpdateCanceled")) << log.toStdString();
    EXPECT_FALSE(log.contains("Message box")) << "an abort is no failure:\n" << log.toStdString();
    EXPECT_FALSE(log.contains("Unable to download")) << log.toStdString();
    const QStringList differences = treeDifferences(trees(1), m_Sandbox.installTree(), kNotInTrees);
    EXPECT_TRUE(differences.isEmpty()) << differences.join("\n").toStdString();
    EXPECT_TRUE(m_Sandbox.clientStarts().isEmpty());
}

} // namespace
