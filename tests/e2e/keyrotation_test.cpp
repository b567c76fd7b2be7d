// Replacing the signing key without a flag day. The installed version-1
// updater trusts key A (the demo key, legacy scheme). Release 2, signed by A
// and by B (the rotation test key, modern scheme), brings an updater that
// trusts B alone (update_testbuild_nextkey): the old updater accepts it by A,
// the new one by B. Release 3, signed by B alone, installs; release 4,
// signed by A alone, is then refused and the installation stays version 3.
#include "demokeys.h"
#include "endtoendtest.h"
#include "sampletrees.h"
#include "signalwait.h"
#include "testfiles.h"
#include "testpaths.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>

using namespace vm3test;

namespace {

const QString kUpdaterFile = "SharedSupport/update.app/Contents/MacOS/update";
const QString kChangedFile = "Resources/changed-by-release.txt";

class KeyRotationTest : public EndToEndTest
{
protected:
    void SetUp() override
    {
        EndToEndTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(QFile::exists(nextKeyUpdater())) << "update_testbuild_nextkey is not built";
        m_KeyA = writeKeyFile(m_Dir.path() + "/keys", "a.der", demoPrivateKeyDer());
        m_KeyB = writeKeyFile(m_Dir.path() + "/keys", "b.der", nextPrivateKeyDer());
        ASSERT_FALSE(m_KeyA.isEmpty() || m_KeyB.isEmpty());
    }

    static QString nextKeyUpdater() { return binaryDir() + "/src/update_testbuild_nextkey"; }

    // Version 2 of the sample trees with the updater that trusts B alone.
    void prepareTreesWithNextKeyUpdater()
    {
        prepareTrees();
        const QString updater = contentsDir(trees(2)) + "/" + kUpdaterFile;
        QFile::remove(updater);
        QProcess strip;
        strip.start("strip", {"--strip-debug", "-o", updater, nextKeyUpdater()});
        ASSERT_TRUE(strip.waitForFinished(120000) && strip.exitCode() == 0)
            << strip.readAllStandardError().toStdString();
        ASSERT_TRUE(QFile::setPermissions(updater, QFile::permissions(updater) | QFile::ExeOwner | QFile::ExeGroup |
                                                       QFile::ExeOther));
    }

    // A later version: the previous one with one file that says which it is.
    void makeTree(int version)
    {
        ASSERT_TRUE(copyTree(trees(version - 1), trees(version)));
        ASSERT_TRUE(writeBytes(contentsDir(trees(version)) + "/" + kChangedFile,
                               "release " + QByteArray::number(version) + "\n"));
    }

    void publishSignedBy(int version, const QStringList &keys)
    {
        QStringList arguments{"--old",          contentsDir(trees(version - 1)),
                              "--new",          contentsDir(trees(version)),
                              "--version",      QString::number(version),
                              "--version-text", QString("3.%1.0").arg(version),
                              "--out",          image(),
                              "--channel",      QString("stable=%1:3.%1.0").arg(version)};
        for (const QString &key : keys)
            arguments << "--key" << key;
        QString output;
        ASSERT_EQ(runVm3publish(arguments, &output), 0) << output.toStdString();
    }

    QString release(int version, const QString &name) const
    {
        return image() + "/" + QString::number(version) + "/" + name;
    }

    int installedVersion() const
    {
        QSettings state(m_Sandbox.contents() + "/SharedSupport/update.ini", QSettings::IniFormat);
        return state.value("installed/version").toInt();
    }

    QString m_KeyA;
    QString m_KeyB;
};

TEST_F(KeyRotationTest, ReleaseSignedByBothKeysHandsOverToTheNextKeyWhichThenRefusesTheOldOne)
{
    prepareTreesWithNextKeyUpdater();
    publishSignedBy(2, {m_KeyA, m_KeyB});
    for (const QString ini : {"update_macosx.ini", "vm3_client_macosx.ini"}) {
        // Where the old updater reads it: A's legacy signature; B's beside it.
        EXPECT_EQ(readBytes(release(2, ini + ".sig")).size(), 128) << ini.toStdString();
        EXPECT_TRUE(QFile::exists(release(2, ini + ".sigs"))) << ini.toStdString();
    }
    serveAndInstall();

    // 1 -> 2: the A-only updater runs step one, the staged B-only updater step two.
    startInstalledUpdater();
    expectCompleteUpdateToVersion2();
    if (HasFatalFailure())
        return;
    // The test build of this tree trusts the public demo key and says so; the next key's does not.
    const QString demoWarning = "trusts the public DEMO signing key";
    EXPECT_TRUE(QString::fromLocal8Bit(m_Updater.readAll()).contains(demoWarning));
    EXPECT_EQ(m_Sandbox.updaterLog().count(demoWarning), 1) << m_Sandbox.updaterLog().toStdString();
    EXPECT_EQ(readBytes(contentsDir(m_Sandbox.installTree()) + "/" + kUpdaterFile),
              readBytes(contentsDir(trees(2)) + "/" + kUpdaterFile))
        << "the installation's updater now trusts B alone";

    // 2 -> 3, signed by B alone.
    makeTree(3);
    publishSignedBy(3, {m_KeyB});
    EXPECT_EQ(readBytes(release(3, "update_macosx.ini.sig")).size(), 384);
    EXPECT_FALSE(QFile::exists(release(3, "update_macosx.ini.sigs")));
    startInstalledUpdater();
    ASSERT_TRUE(m_Updater.waitForFinished(kRunLimitMs)) << failureContext().toStdString();
    ASSERT_TRUE(m_Sandbox.waitForClientStarts(2, kRunLimitMs)) << failureContext().toStdString();
    ASSERT_TRUE(waitUntilNoUpdaterRuns());
    EXPECT_FALSE(logShows("Message box")) << m_Sandbox.updaterLog().toStdString();
    QStringList differences = treeDifferences(trees(3), m_Sandbox.installTree(), kNotInTrees);
    EXPECT_TRUE(differences.isEmpty()) << differences.join("\n").toStdString();
    EXPECT_EQ(installedVersion(), 3);
    EXPECT_FALSE(QString::fromLocal8Bit(m_Updater.readAll()).contains(demoWarning));
    EXPECT_EQ(m_Sandbox.updaterLog().count(demoWarning), 1);

    // 3 -> 4, signed by A alone: refused before anything changes.
    makeTree(4);
    publishSignedBy(4, {m_KeyA});
    const int handOvers = m_Sandbox.updaterLog().count("onStartNewUpdater");
    startInstalledUpdater();
    ASSERT_TRUE(waitForLog("Message box \"")) << failureContext().toStdString();
    const QString log = m_Sandbox.updaterLog();
    EXPECT_TRUE(log.contains("Could not verify the product ini file")) << log.toStdString();
    EXPECT_EQ(log.count("onStartNewUpdater"), handOvers) << "the refused release hands nothing over";
    differences = treeDifferences(trees(3), m_Sandbox.installTree(), kNotInTrees);
    EXPECT_TRUE(differences.isEmpty()) << differences.join("\n").toStdString();
    EXPECT_EQ(installedVersion(), 3);
    EXPECT_EQ(m_Sandbox.clientStarts().size(), 2);
}

} // namespace
