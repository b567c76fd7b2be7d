// The sample client installations (made by the build): the bundle layout the updater expects,
// the modes the updater gives, real libraries that differ between the
// versions, a client that reports its starts, and trees that come out the
// same byte for byte when made twice (so publishing them is repeatable).
#include "sampletrees.h"
#include "testfiles.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

using namespace vm3test;

namespace {

// contents(version) gives the Contents folder of the built sample tree v1 or v2.
class SampleTreesTest : public ::testing::Test
{
protected:
    static QString contents(int version) { return contentsDir(builtSampleTrees() + "/v" + QString::number(version)); }
};

TEST_F(SampleTreesTest, BundleLayoutAndModes)
{
    struct Expected {
        const char *path;
        QFile::Permissions mode;
    };
    // Mode 0755; the User flags match the Owner flags because the built files belong to the user
    // running the test.
    const QFile::Permissions program = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                                       QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup |
                                       QFile::ReadOther | QFile::ExeOther;
    // Mode 0644, for files that are not run.
    const QFile::Permissions data = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser |
                                    QFile::ReadGroup | QFile::ReadOther;
    const Expected expected[] = {
        {"Info.plist", data},
        {"MacOS/vm3client_mac", program},
        {"Frameworks/libvmcore.dylib", program},
        {"Frameworks/libvmui.dylib", program},
        {"Resources/client.ini", data},
        {"Resources/Sample Notes.txt", data},
        {"Resources/atlas.bin", data},
        {"Resources/translations/client_de.qm", data},
        {"SharedSupport/translations/update_de.qm", data},
        {"SharedSupport/update.app/Contents/Info.plist", data},
        {"SharedSupport/update.app/Contents/MacOS/update", program},
    };
    // Every listed file must be a regular file with exactly the listed mode, in both versions.
    for (int version : {1, 2}) {
        for (const Expected &e : expected) {
            const QFileInfo info(contents(version) + "/" + e.path);
            EXPECT_TRUE(info.isFile()) << version << " " << e.path;
            EXPECT_EQ(info.permissions(), e.mode) << version << " " << e.path;
        }
        // The byte match includes the newline and tab between key and string, so the plist layout
        // must stay exactly as written.
        EXPECT_TRUE(readBytes(contents(version) + "/SharedSupport/update.app/Contents/Info.plist")
                        .contains("<key>CFBundleExecutable</key>\n\t<string>update</string>"));
        // update.ini is written only by an installation, so a fresh tree must not carry one.
        EXPECT_FALSE(QFileInfo::exists(contents(version) + "/SharedSupport/update.ini"))
            << "installation state is not part of a tree";
    }
    // What version 2 adds and removes.
    EXPECT_TRUE(QFileInfo::exists(contents(1) + "/Resources/legacy/old_notes.txt"));
    // Version 2 drops the legacy folder and adds whatsnew.txt and a French translation, so an
    // update from 1 to 2 has files to delete and files to add.
    EXPECT_FALSE(QFileInfo::exists(contents(2) + "/Resources/legacy"));
    EXPECT_FALSE(QFileInfo::exists(contents(1) + "/Resources/whatsnew.txt"));
    EXPECT_TRUE(QFileInfo::exists(contents(2) + "/Resources/whatsnew.txt"));
    EXPECT_TRUE(QFileInfo::exists(contents(2) + "/Resources/translations/client_fr.qm"));
}

TEST_F(SampleTreesTest, VersionsDifferInTheirProgramsAndLibraries)
{
    // These files must differ between the versions, so an update has content to replace or patch.
    for (const char *path : {"MacOS/vm3client_mac", "Frameworks/libvmcore.dylib", "Frameworks/libvmui.dylib",
                             "Resources/atlas.bin", "Resources/client.ini", "Info.plist"})
        EXPECT_NE(readBytes(contents(1) + "/" + path), readBytes(contents(2) + "/" + path)) << path;
    // These stay byte for byte the same, including the updater program, so they give an update
    // nothing to change.
    for (const char *path : {"Resources/readme.txt", "SharedSupport/update.app/Contents/MacOS/update"})
        EXPECT_EQ(readBytes(contents(1) + "/" + path), readBytes(contents(2) + "/" + path)) << path;
    // The core library starts with the ELF magic bytes, so it is a real built library rather than
    // filler data.
    EXPECT_TRUE(readBytes(contents(1) + "/Frameworks/libvmcore.dylib").startsWith("\177ELF"));
}

TEST_F(SampleTreesTest, ClientReportsItsVersionAndEachStart)
{
    QTemporaryDir logDir;
    const QString log = logDir.path() + "/starts.log";
    // Version 2 runs twice to show that each start appends a line rather than replacing the log.
    for (int version : {1, 2, 2}) {
        QProcess client;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VM3_SAMPLE_CLIENT_LOG", log);
        env.insert("VM3_SAMPLE_CLIENT_HEADLESS", "1");
        client.setProcessEnvironment(env);
        // The argument passed here is what each log line records between the brackets.
        client.start(contents(version) + "/MacOS/vm3client_mac", {"--from-updater"});
        ASSERT_TRUE(client.waitForFinished(60000));
        EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        // The libraries the client loads are those of its own bundle.
        const QByteArray output = client.readAllStandardOutput();
        // The library version in the output tells which bundle's library was loaded: 3.0.1 for
        // version 1, 3.1.0 for version 2.
        EXPECT_TRUE(output.contains(version == 1 ? "libvmcore 3.0.1" : "libvmcore 3.1.0")) << output.toStdString();
    }
    // Each line gives the client version, the library version and the arguments, one line per
    // start in run order.
    EXPECT_EQ(readBytes(log), "started 1 3.0.1 args=[--from-updater]\n"
                              "started 2 3.1.0 args=[--from-updater]\n"
                              "started 2 3.1.0 args=[--from-updater]\n");
}

TEST_F(SampleTreesTest, MadeAgainTheTreesAreTheSame)
{
    // Building the trees again into a fresh folder must give no differences from the build's
    // trees, so publishing the same source twice gives the same release.
    QTemporaryDir again;
    QString error;
    ASSERT_TRUE(makeSampleTrees(again.path(), &error)) << error.toStdString();
    for (const char *version : {"v1", "v2"}) {
        const QStringList differences = treeDifferences(builtSampleTrees() + "/" + version,
                                                        again.path() + "/" + version);
        EXPECT_TRUE(differences.isEmpty()) << differences.join("\n").toStdString();
        // The plist's modification time must match too, so the trees agree in their timestamps as
        // well as their bytes.
        EXPECT_EQ(
            QFileInfo(builtSampleTrees() + "/" + version + "/" + kClientBundle + "/Contents/Info.plist").lastModified(),
            QFileInfo(again.path() + "/" + version + "/" + kClientBundle + "/Contents/Info.plist").lastModified());
    }
}

// The demo and the end-to-end tests put the test build in the bundles (the
// build makes those trees too); the trees are otherwise those of the build.
TEST_F(SampleTreesTest, AnotherUpdaterProgramReplacesOnlyTheUpdater)
{
    const QString updater = "SharedSupport/update.app/Contents/MacOS/update";
    for (int version : {1, 2}) {
        const QString tree = builtSampleTreesWithTestUpdater() + "/v" + QString::number(version);
        const QStringList differences = treeDifferences(builtSampleTrees() + "/v" + QString::number(version), tree);
        // The test updater tree differs from the build's tree in the updater program's content and
        // in nothing else.
        EXPECT_EQ(differences, QStringList{"content differs: " + QString(kClientBundle) + "/Contents/" + updater});
        // The test build of the updater contains this variable name, which tells it apart from the
        // build's own updater.
        EXPECT_TRUE(readBytes(contentsDir(tree) + "/" + updater).contains("VM3_TEST_VERSION_SERVER_URL"));
    }
}

} // namespace
