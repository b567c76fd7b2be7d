// vm3publish given trees it cannot publish faithfully, or stopped while it
// works: it fails with the reason and leaves nothing below the image folder,
// rather than publish a release that lacks files or that the updater cannot
// install.
#include "demokeys.h"
#include "downloadtaskspecification.h"
#include "sampletrees.h"
#include "signalwait.h"
#include "testfiles.h"
#include "testpaths.h"
#include "updatesandbox.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <functional>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vm3test;

namespace {

// Each test works on its own copies of both sample trees and on the demo private key, all in a
// fresh temporary folder.
class Vm3publishRefusalsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        for (int version : {1, 2})
            ASSERT_TRUE(copyTree(contentsDir(builtSampleTrees() + "/v" + QString::number(version)), tree(version)));
        m_Key = writeKeyFile(m_Dir.path() + "/key", "demo_private.der", demoPrivateKeyDer());
    }

    QString tree(int version) const { return m_Dir.path() + "/v" + QString::number(version); }

    QString image() const { return m_Dir.path() + "/image"; }
    QStringList arguments(const QString &out) const
    {
        // A fixed publish time, so that no case depends on the clock.
        return {"--old", tree(1), "--new", tree(2), "--version", "2",           "--version-text",
                "3.1.0", "--key", m_Key,   "--out", out,         "--published", "2026-02-20T10:00:00Z"};
    }

    QTemporaryDir m_Dir;
    QString m_Key;
};

TEST_F(Vm3publishRefusalsTest, TreesTheUpdaterCannotReproduceAreRefused)
{
    struct Case {
        const char *name;
        std::function<bool(const QString &newTree)> change;
        QString out; // empty: image()
        const char *message;
    };
    // 217 bytes: one more than the limit named in the expected message.
    const QString longName = QString(217, 'n');
    const Case cases[] = {
        // The folder listing skips such a name: the release would lack the file.
        {"name that is not UTF-8",
         [](const QString &t) {
             // The raw bytes are joined to the encoded path and created with open(), because a
             // QString cannot carry bytes that are not UTF-8.
             const QByteArray path = QFile::encodeName(t + "/Resources/") + "bad\xff\xfe.txt";
             const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             return fd >= 0 && ::close(fd) == 0;
         },
         QString(), "not UTF-8 text"},
        // Its patch, while downloading, gets a name over 255 bytes.
        {"file name too long for the updater",
         [&](const QString &t) { return writeBytes(t + "/Resources/" + longName, "x"); }, QString(),
         "at most 216 bytes"},
        {"folder name too long for the updater",
         [&](const QString &t) { return writeBytes(t + "/Resources/" + longName + "/a.txt", "x"); }, QString(),
         "at most 216 bytes"},
        // The updater's backup of client.ini, its journal: the update would end without these files.
        {"an updater working file",
         [](const QString &t) { return writeBytes(t + "/Resources/client.ini.vm3update-old", "x"); }, QString(),
         "the updater's working files"},
        // While downloading, this name is the partial file of client.ini's download.
        {"a partial download's name",
         [](const QString &t) {
             return writeBytes(t + "/Resources/client.ini" + DownloadTaskSpecification::kPartialSuffix, "x");
         },
         QString(), "the updater's working files"},
        {"the updater's journal", [](const QString &t) { return writeBytes(t + "/.vm3update.journal", "x"); },
         QString(), "the updater's working files"},
        // The next release would ship this image.
        {"image inside the new tree", [](const QString &) { return true; }, "NEW/Resources/image", "lies inside"},
        {"image inside the old tree", [](const QString &) { return true; }, "OLD/image", "lies inside"},
        {"special file", [](const QString &t) { return ::mkfifo(QFile::encodeName(t + "/Resources/pipe"), 0600) == 0; },
         QString(), "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Not QDir: its listing skips the name that is not UTF-8.
        ASSERT_EQ(QProcess::execute("rm", {"-rf", tree(2)}), 0);
        // Each case starts from a clean copy of v2 and makes one change.
        ASSERT_TRUE(copyTree(contentsDir(builtSampleTrees() + "/v2"), tree(2)));
        ASSERT_TRUE(c.change(tree(2)));
        QString out = c.out.isEmpty() ? image() : c.out;
        out.replace("NEW", tree(2)).replace("OLD", tree(1));
        QString output;
        EXPECT_EQ(runVm3publish(arguments(out), &output), 1) << output.toStdString();
        EXPECT_TRUE(output.contains(c.message)) << output.toStdString();
        // A refused run leaves no output folder at all.
        EXPECT_FALSE(QFileInfo::exists(out)) << "nothing written";
    }
}

TEST_F(Vm3publishRefusalsTest, UnreadableFolderIsNotPublishedAsDeleted)
{
    // Mode 0 makes Frameworks impossible to list, so the publish must fail rather than treat its
    // files as deleted.
    ASSERT_EQ(::chmod(QFile::encodeName(tree(2) + "/Frameworks"), 0), 0);
    QProcess publisher;
    publisher.setProcessChannelMode(QProcess::MergedChannels);
    if (::geteuid() == 0) // root reads every folder, unless it gives up that right
        publisher.start("setpriv", QStringList{"--bounding-set", "-dac_override,-dac_read_search",
                                               binaryDir() + "/tools/vm3publish"} +
                                       arguments(image()));
    else
        publisher.start(binaryDir() + "/tools/vm3publish", arguments(image()));
    ASSERT_TRUE(publisher.waitForFinished(kGenerousWaitMs));
    const QString output = QString::fromLocal8Bit(publisher.readAll());
    EXPECT_EQ(publisher.exitCode(), 1) << output.toStdString();
    ::chmod(QFile::encodeName(tree(2) + "/Frameworks"), 0755);
    EXPECT_TRUE(output.contains("Frameworks: cannot be listed")) << output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(image()));
}

TEST_F(Vm3publishRefusalsTest, FullDiskFailsWithTheReasonAndLeavesNothing)
{
    // The release (about 340 KiB) does not fit.
    ASSERT_TRUE(useSmallUpdater(tree(1)) && useSmallUpdater(tree(2)));
    const QString disk = m_Dir.path() + "/disk";
    ASSERT_TRUE(QDir().mkpath(disk));
    // 128 KiB is less than the release needs; without rights to mount, the test is skipped.
    if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=128k", "tmpfs", disk}) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights)";
    QString output;
    const int code = runVm3publish(arguments(disk + "/image"), &output);
    // Listed before unmounting; after umount the path would show the empty folder below it.
    const QStringList left = QDir(disk).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    ASSERT_EQ(QProcess::execute("umount", {disk}), 0);
    EXPECT_EQ(code, 1) << output.toStdString();
    EXPECT_TRUE(output.contains("No space left on device")) << output.toStdString();
    EXPECT_EQ(left, QStringList());
}

TEST_F(Vm3publishRefusalsTest, InterruptWhileBuildingLeavesNothing)
{
    // A large changed file keeps the patch jobs busy for a while.
    QByteArray blob(3 << 20, '\0');
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(blob.data()), blob.size() / 4);
    ASSERT_TRUE(writeBytes(tree(1) + "/Resources/blob.bin", blob));
    blob.replace(1 << 20, 8, "changed!");
    ASSERT_TRUE(writeBytes(tree(2) + "/Resources/blob.bin", blob));
    // The image folder exists beforehand, so the check is that it is left empty, not removed.
    ASSERT_TRUE(QDir().mkpath(image()));

    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        QProcess publisher;
        publisher.setProcessChannelMode(QProcess::MergedChannels);
        // One job at a time keeps the run busy long enough to be interrupted.
        publisher.start(binaryDir() + "/tools/vm3publish", arguments(image()) << "--jobs"
                                                                              << "1");
        ASSERT_TRUE(publisher.waitForStarted());
        // The version folder is being built under a temporary name.
        ASSERT_TRUE(waitUntil([&] {
            return !QDir(image()).entryList({"2.tmp-*"}, QDir::Dirs).isEmpty() ||
                   publisher.state() == QProcess::NotRunning;
        }));
        ::kill(pid_t(publisher.processId()), signal);
        ASSERT_TRUE(publisher.waitForFinished(kGenerousWaitMs));
        const QString output = QString::fromLocal8Bit(publisher.readAll());
        EXPECT_EQ(publisher.exitStatus(), QProcess::NormalExit) << output.toStdString();
        // A normal exit with code 128 plus the signal number: the program handles the signal
        // itself and cleans up before it exits.
        EXPECT_EQ(publisher.exitCode(), 128 + signal) << output.toStdString();
        EXPECT_TRUE(output.contains("interrupted; nothing was published")) << output.toStdString();
        EXPECT_EQ(QDir(image()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList())
            << "the image folder, which existed before, is left empty";
    }
}

} // namespace
