// The hand-over at the end of a run: the argument file and starter script
// for the client step, and the start of the client, with a recording
// launcher instead of real processes.
#include "configuration.h"
#include "processtools.h"
#include "sandbox.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using vm3test::Sandbox;

struct Launch
{
    QString program;
    QStringList arguments;
};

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
        ProcessTools::setLauncher([this](const QString &program, const QStringList &arguments) {
            launches.push_back({program, arguments});
        });
    }
    void TearDown() override { ProcessTools::setLauncher(nullptr); }

    Sandbox sandbox;
    std::vector<Launch> launches;
};

TEST_F(ProcessToolsTest, ClientUpdaterGetsArgumentFileAndEscapedStarterScript)
{
    // Left-overs of an earlier run are longer than the new contents.
    Sandbox::writeFile(sandbox.tempDir() + "/vm3clientupdateargs", QByteArray(200, 'x'));
    Sandbox::writeFile(sandbox.tempDir() + "/update.sh", QByteArray(200, 'y'));
    const QString tempDir = sandbox.tempDir() + "/velmorine temp 0";

    ProcessTools::startClientUpdater(tempDir, {"--clientupdate", "client_macosx", "4711", "3.1 beta ($x)"});

    EXPECT_EQ(readAll(sandbox.tempDir() + "/vm3clientupdateargs"),
              QByteArray("--clientupdate\nclient_macosx\n4711\n3.1 beta ($x)\n"));
    const QString script = sandbox.tempDir() + "/update.sh";
    EXPECT_EQ(readAll(script), "open " + QFile::encodeName(sandbox.tempDir())
                                   + "/velmorine\\ temp\\ 0/SharedSupport/update.app");
    EXPECT_EQ(modeOf(script), mode_t(0700));
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].program, script);
    EXPECT_TRUE(launches[0].arguments.isEmpty());
}

TEST_F(ProcessToolsTest, ArgumentFileReadsBackAsTheNextUpdatersCommandLine)
{
    ProcessTools::startClientUpdater(sandbox.tempDir(), {"--clientupdate", "client_macosx", "12", "#"});
    EXPECT_EQ(Configuration::readArgumentFile(),
              (QStringList{"", "--clientupdate", "client_macosx", "12", "#"}));

    // A line break inside an argument splits it when read back.
    ProcessTools::startClientUpdater(sandbox.tempDir(), {"--clientupdate", "a\nb"});
    EXPECT_EQ(Configuration::readArgumentFile(), (QStringList{"", "--clientupdate", "a", "b"}));
}

TEST_F(ProcessToolsTest, UnwritableTemporaryFolderStartsNothing)
{
    sandbox.setEnv("TMPDIR", QFile::encodeName(sandbox.root() + "/no/such/folder"));
    ProcessTools::startClientUpdater(sandbox.tempDir(), {"--clientupdate"});
    EXPECT_TRUE(launches.empty());
    EXPECT_FALSE(QFile::exists(sandbox.root() + "/no/such/folder/update.sh"));
}

TEST_F(ProcessToolsTest, ClientIsOpenedByItsBundleNameNextToTheContentsFolder)
{
    const QString installDir = sandbox.root() + "/Velmorine 3 Client.app/Contents/";
    ProcessTools::startVm3Client(installDir);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].program, ProcessTools::openCommand());
    EXPECT_EQ(launches[0].arguments, QStringList{installDir + "../../Velmorine 3 Client.app"});
}

} // namespace
