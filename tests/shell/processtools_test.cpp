// The hand-over at the end of a run: the starter script for the client step
// with its arguments, and the start of the client, with a recording launcher
// instead of real processes.
#include "commandline.h"
#include "processtools.h"
#include "sandbox.h"
#include "signalwait.h"
#include "testpaths.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using vm3test::Sandbox;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

class ProcessToolsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sandbox.isValid());
        ProcessTools::setBundleOpener([this](const QString &bundle, QString *) {
            bundles.push_back(bundle);
            return true;
        });
        ProcessTools::setScriptRunner([this](const QString &script, QString *) {
            scripts.push_back(script);
            return true;
        });
    }
    void TearDown() override
    {
        ProcessTools::setBundleOpener(nullptr);
        ProcessTools::setScriptRunner(nullptr);
        ProcessTools::setLauncherProgram(QString());
    }

    Sandbox sandbox;
    QStringList bundles;
    QStringList scripts;
};

TEST_F(ProcessToolsTest, ClientUpdaterGetsItsArgumentsInAFreshQuotedStarterScriptInTheWorkingArea)
{
    // An earlier script of ours, longer than the new one, and what another
    // user left in the shared folder.
    Sandbox::writeFile(sandbox.makeWorkingArea() + "/update.sh", QByteArray(200, 'y'));
    const QString shared = Sandbox::writeFile(sandbox.tempDir() + "/update.sh", "planted");
    const QString tempDir = sandbox.tempDir() + "/velmorine temp 0";
    ProcessTools::setLauncherProgram(
        "/opt/Velmorine 3 Client.app/Contents/SharedSupport/update.app/Contents/MacOS/update");

    QString error;
    EXPECT_TRUE(ProcessTools::startClientUpdater(tempDir, {"--clientupdate", "client_macosx", "4711", "3.1 beta ($x)"},
                                                 &error));

    const QString script = sandbox.workingArea() + "/update.sh";
#ifdef Q_OS_MACOS
    const QByteArray opener = "'/usr/bin/open' '";
    const QByteArray arguments = "' '--args'";
#else
    const QByteArray opener =
        "'/opt/Velmorine 3 Client.app/Contents/SharedSupport/update.app/Contents/MacOS/update' '--open-bundle' '";
    const QByteArray arguments = "'";
#endif
    EXPECT_EQ(readAll(script), opener + QFile::encodeName(tempDir) + "/SharedSupport/update.app" + arguments +
                                   " '--clientupdate' 'client_macosx' '4711' '3.1 beta ($x)'");
    EXPECT_EQ(modeOf(script), mode_t(0700));
    EXPECT_EQ(scripts, QStringList{script});
    EXPECT_TRUE(bundles.isEmpty());
    // Nothing of the hand-over lies in the shared folder.
    EXPECT_EQ(readAll(shared), QByteArray("planted"));
    EXPECT_FALSE(QFile::exists(CommandLine::argumentFilePath()));
}

TEST_F(ProcessToolsTest, UnwritableTemporaryFolderStartsNothingAndSaysSo)
{
    sandbox.setEnv("TMPDIR", QFile::encodeName(sandbox.root() + "/no/such/folder"));
    QString error;
    EXPECT_FALSE(ProcessTools::startClientUpdater(sandbox.tempDir(), {"--clientupdate"}, &error));
    EXPECT_EQ(error, "Failed to write temp update starter for second update step");
    EXPECT_TRUE(scripts.isEmpty());
    EXPECT_FALSE(QFile::exists(sandbox.root() + "/no/such/folder/update.sh"));
}

TEST_F(ProcessToolsTest, ClientIsOpenedByItsBundleNameNextToTheContentsFolder)
{
    const QString installDir = sandbox.root() + "/Velmorine 3 Client.app/Contents/";
    EXPECT_TRUE(ProcessTools::startVm3Client(installDir));
    EXPECT_EQ(bundles, QStringList{installDir + "../../Velmorine 3 Client.app"});
}

#ifndef Q_OS_MACOS
// The real script and the real launcher: the staged updater bundle is opened
// through the running updater's launcher mode, and a failure comes back.
TEST_F(ProcessToolsTest, StarterScriptOpensTheStagedUpdaterThroughTheLauncher)
{
    ProcessTools::setScriptRunner(nullptr);
    // Characters the shell would act on, in the launcher's and the staged
    // updater's paths and in the arguments: each reaches the updater as it is.
    const QString awkward = sandbox.root() + "/it's $(touch ran1); `touch ran2` & x\\y";
    const QString launcher = awkward + "/update";
    ASSERT_TRUE(QDir().mkpath(awkward));
    ASSERT_TRUE(QFile::copy(vm3test::binaryDir() + "/src/update", launcher));
    ProcessTools::setLauncherProgram(launcher);
    const QString tempDir = awkward + "/velmorine temp_1";
    const QString record = sandbox.root() + "/started";
    const QString program = Sandbox::writeFile(tempDir + "/SharedSupport/update.app/Contents/MacOS/update",
                                               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + QFile::encodeName(record) +
                                                   "\"\n");
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QString error;
    const QStringList arguments{"--clientupdate", "client_macosx", "7", "3.1 'q' $(touch ran3); x", "--handed-over"};
    EXPECT_TRUE(ProcessTools::startClientUpdater(tempDir, arguments, &error)) << error.toStdString();
    EXPECT_TRUE(vm3test::waitUntil([&] { return QFile::exists(record) && readAll(record).endsWith("over\n"); }));
    EXPECT_EQ(readAll(record), arguments.join('\n').toUtf8() + "\n");
    // The script runs in this process's working folder.
    for (const QString &dir : {sandbox.root(), awkward, QDir::currentPath()})
        EXPECT_TRUE(QDir(dir).entryList({"ran?"}).isEmpty()) << dir.toStdString();

    QFile::remove(program);
    EXPECT_FALSE(ProcessTools::startClientUpdater(tempDir, {"--clientupdate"}, &error));
    EXPECT_TRUE(error.contains("has no executable Contents/MacOS/update")) << error.toStdString();

    ProcessTools::setLauncherProgram(sandbox.root() + "/no such updater");
    EXPECT_FALSE(ProcessTools::startClientUpdater(tempDir, {"--clientupdate"}, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(ProcessToolsTest, ClientThatCannotStartIsReported)
{
    ProcessTools::setBundleOpener(nullptr);
    QString error;
    EXPECT_FALSE(ProcessTools::startVm3Client(sandbox.root() + "/Velmorine 3 Client.app/Contents/", &error));
    EXPECT_TRUE(error.contains("is not an application bundle")) << error.toStdString();
}
#endif

} // namespace
