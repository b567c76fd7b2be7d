/*
 * Checks how UpdateIniData reads and writes the [current] record of update.ini, which holds a
 * version, a record folder, an install folder and a type. The fixture builds a sandbox and a
 * record folder below its temporary folder, because get() accepts a record only when dir names a
 * folder that exists. Each test writes INI text by hand, calls get(), modify() or modifyTempIni(),
 * and reads the result back through get() or straight through QSettings. modifyTempIni() stages a
 * copy of the record, typed client_macosx, in a target folder, and the tests also check which
 * other groups go with it and which stale ones are dropped.
 */
#include "installationpaths.h"
#include "releasestatement.h"
#include "sandbox.h"
#include "updateinidata.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <gtest/gtest.h>

using vm3test::Sandbox;

namespace {

// Shared fixture: the sandbox supplies the updater base folder that holds update.ini, and
// recordDir is a real folder that a record's dir can point at.
class UpdateIniDataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An invalid sandbox would leave the paths below pointing at real user folders, so setup
        // stops here.
        ASSERT_TRUE(sandbox.isValid());
        // The record folder has to exist before any case that expects get() to succeed, since a
        // dir naming a missing folder makes the record invalid.
        recordDir = sandbox.tempDir() + "/velmorine_temp_0";
        ASSERT_TRUE(QDir().mkpath(recordDir));
    }

    // The file iniPath() resolves to while the sandbox is active, as the first test confirms.
    QString iniFile() const { return sandbox.baseDir() + "/update.ini"; }

    void writeIni(const QByteArray &content) { Sandbox::writeFile(iniFile(), content); }

    Sandbox sandbox;
    QString recordDir;
};

// Canonical paths are compared so that a symbolic link somewhere in the temporary folder's path
// does not make the same folder look different.
TEST_F(UpdateIniDataTest, IniPathIsTheAbsoluteFileInTheUpdaterBaseDirectory)
{
    const QString path = UpdateIniData::iniPath();
    EXPECT_TRUE(QFileInfo(path).isAbsolute());
    EXPECT_EQ(QFileInfo(path).fileName(), "update.ini");
    EXPECT_EQ(QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath(),
              QFileInfo(sandbox.baseDir()).canonicalFilePath());
}

TEST_F(UpdateIniDataTest, RecordValidityRules)
{
    const QByteArray dir = recordDir.toUtf8();
    // This name is never created, so it stands for a record folder that has since been removed.
    const QByteArray vanished = (sandbox.tempDir() + "/velmorine_temp_7").toUtf8();
    const struct {
        const char *what;
        QByteArray content;
        bool valid;
    } cases[] = {
        {"complete record", "[current]\nversion=42\ndir=" + dir + "\nvm3dir=/inst\ntype=client_macosx\n", true},
        {"empty vm3dir", "[current]\nversion=42\ndir=" + dir + "\nvm3dir=\ntype=client_macosx\n", true},
        {"missing vm3dir", "[current]\nversion=42\ndir=" + dir + "\ntype=client_macosx\n", true},
        {"non-numeric version", "[current]\nversion=4x2\ndir=" + dir + "\ntype=client_macosx\n", false},
        {"missing version", "[current]\ndir=" + dir + "\ntype=client_macosx\n", false},
        {"empty type", "[current]\nversion=42\ndir=" + dir + "\ntype=\n", false},
        {"empty dir", "[current]\nversion=42\ndir=\ntype=client_macosx\n", false},
        {"dir removed by temp cleaning", "[current]\nversion=42\ndir=" + vanished + "\ntype=client_macosx\n", false},
        {"record in another group", "[Channel]\nversion=42\ndir=" + dir + "\ntype=client_macosx\n", false},
        {"empty file", "", false},
    };
    // Each case gets its own base folder, case0, case1 and so on, so no cached file from an
    // earlier case is read back.
    int index = 0;
    for (const auto &c : cases) {
        // A fresh file per case: the settings class caches files by path.
        const QString base = sandbox.baseDir() + "/case" + QString::number(index++);
        // Points the updater at this case's folder, so get() reads the file written on the next
        // line.
        setUpdaterBaseDirOverride(base);
        Sandbox::writeFile(base + "/update.ini", c.content);
        // Sentinel values: a rejected record must leave every output as it was, and these make any
        // write visible.
        int version = -5;
        QString type = "untouched", outDir = "untouched", vm3dir = "untouched";
        // vm3dir is not checked in the valid branch because the valid cases give it as /inst, as
        // empty and as missing.
        EXPECT_EQ(UpdateIniData::get(&version, &outDir, &vm3dir, &type), c.valid) << c.what;
        if (c.valid) {
            EXPECT_EQ(version, 42) << c.what;
            EXPECT_EQ(type, "client_macosx") << c.what;
            EXPECT_EQ(outDir, recordDir) << c.what;
        } else {
            // All four sentinels survive, so get() writes nothing until the whole record has
            // passed its checks.
            EXPECT_EQ(version, -5) << c.what;
            EXPECT_EQ(type, "untouched") << c.what;
            EXPECT_EQ(outDir, "untouched") << c.what;
            EXPECT_EQ(vm3dir, "untouched") << c.what;
        }
    }
    // Points back at the sandbox base folder, which holds no update.ini, so the next call meets no
    // file at all and null outputs are allowed.
    setUpdaterBaseDirOverride(sandbox.baseDir());
    EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr)) << "no file at all";
}

TEST_F(UpdateIniDataTest, NullOutputsAreSkipped)
{
    // A valid record in which only vm3dir is asked for; the null pointers are passed over and not
    // written through.
    writeIni("[current]\nversion=9\ndir=" + recordDir.toUtf8() + "\nvm3dir=/inst\ntype=update_macosx\n");
    QString vm3dir;
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, &vm3dir, nullptr));
    EXPECT_EQ(vm3dir, "/inst");
}

// modify() replaces the values of [current] but leaves the other groups, and unknown keys inside
// [current], untouched.
TEST_F(UpdateIniDataTest, ModifyWritesTheRecordAndKeepsOtherGroups)
{
    writeIni("[Channel]\nalpha=http://alpha.example/images\nalphaRevno=77\n\n"
             "[update]\nproxy=http://proxy:3128\nstreams=3\n\n"
             "[current]\nversion=1\ndir=/old\nvm3dir=/oldinst\ntype=update_macosx\nextra=kept\n");
    // Characters the INI format has to quote or escape survive the round trip.
    const QString dir = sandbox.tempDir() + "/dir with spaces; and=equals, commas";
    // The folder must exist, or the get() that reads the record back would reject it.
    ASSERT_TRUE(QDir().mkpath(dir));
    // The arguments are version, record folder, install folder and type, in the order get()
    // returns them.
    ASSERT_TRUE(UpdateIniData::modify(1234, dir, "/Applications/Velmorine 3.app/Contents/", "client_macosx"));

    int version = 0;
    QString type, outDir, vm3dir;
    ASSERT_TRUE(UpdateIniData::get(&version, &outDir, &vm3dir, &type));
    EXPECT_EQ(version, 1234);
    EXPECT_EQ(type, "client_macosx");
    EXPECT_EQ(outDir, dir);
    EXPECT_EQ(vm3dir, "/Applications/Velmorine 3.app/Contents/");

    // Read through QSettings instead of UpdateIniData, so keys UpdateIniData never touches can be
    // checked.
    QSettings settings(iniFile(), QSettings::IniFormat);
    EXPECT_EQ(settings.value("Channel/alpha").toString(), "http://alpha.example/images");
    EXPECT_EQ(settings.value("Channel/alphaRevno").toInt(), 77);
    EXPECT_EQ(settings.value("update/proxy").toString(), "http://proxy:3128");
    EXPECT_EQ(settings.value("update/streams").toInt(), 3);
    EXPECT_EQ(settings.value("current/extra").toString(), "kept");
}

TEST_F(UpdateIniDataTest, ModifyCreatesAMissingFile)
{
    // The sandbox has no update.ini yet, so this call has to create it.
    ASSERT_TRUE(UpdateIniData::modify(5, recordDir, QString(), "update_macosx"));
    int version = 0;
    QString vm3dir = "x";
    ASSERT_TRUE(UpdateIniData::get(&version, nullptr, &vm3dir, nullptr));
    EXPECT_EQ(version, 5);
    // The "x" is overwritten with the empty install folder, which shows that an empty vm3dir is
    // stored and read back as empty.
    EXPECT_EQ(vm3dir, "");
}

TEST_F(UpdateIniDataTest, ModifyReportsAFileThatCannotBeWritten)
{
    // A folder in place of the file defeats even a superuser's write.
    ASSERT_TRUE(QDir().mkpath(iniFile()));
    // The open for writing fails on a folder, and modify() reports that as false.
    EXPECT_FALSE(UpdateIniData::modify(5, recordDir, QString(), "update_macosx"));
}

// Adds a staging target, SharedSupport inside the record folder, which modifyTempIni() writes its
// own update.ini into.
class ModifyTempIniTest : public UpdateIniDataTest
{
protected:
    void SetUp() override
    {
        UpdateIniDataTest::SetUp();
        // The target lies below velmorine_temp_0, the same folder the record's dir names.
        target = sandbox.tempDir() + "/velmorine_temp_0/SharedSupport";
        ASSERT_TRUE(QDir().mkpath(target));
    }

    QString targetIni() const { return target + "/update.ini"; }

    QString target;
};

TEST_F(ModifyTempIniTest, WritesTheRecordWithTheClientStepsType)
{
    writeIni("[current]\nversion=321\ndir=" + recordDir.toUtf8() + "\nvm3dir=/inst\ntype=update_macosx\n");
    // The source record has type update_macosx, and the staged copy is expected to switch it to
    // client_macosx.
    ASSERT_TRUE(UpdateIniData::modifyTempIni(target));

    QSettings written(targetIni(), QSettings::IniFormat);
    EXPECT_EQ(written.value("current/version").toInt(), 321);
    EXPECT_EQ(written.value("current/dir").toString(), recordDir);
    EXPECT_EQ(written.value("current/vm3dir").toString(), "/inst");
    EXPECT_EQ(written.value("current/type").toString(), "client_macosx");
    // The installation's own record is left as it was.
    QSettings installation(iniFile(), QSettings::IniFormat);
    EXPECT_EQ(installation.value("current/type").toString(), "update_macosx");
}

// The second-step updater reads only the file written here: without the
// channel and network settings it would download from the wrong server, or
// not at all behind a proxy.
TEST_F(ModifyTempIniTest, CarriesChannelAndNetworkSettingsToTheSecondStep)
{
    // Holds groups that should be staged (Channel, update, installed) and an [other] group that
    // should not.
    writeIni("[Channel]\nalpha=http://alpha.example/images/\nalphaRevno=900\nBeta=true\n\n"
             "[update]\nproxy=http://proxy.example:3128\nstreams=2\n\n"
             "[current]\nversion=900\ndir=" +
             recordDir.toUtf8() +
             "\nvm3dir=\ntype=update_macosx\n\n"
             "[installed]\nversion=899\nstatement=true\n\n"
             "[other]\nkey=not copied\n");
    // A staged file left by an earlier attempt: its stale settings must go.
    Sandbox::writeFile(targetIni(), "[Channel]\nbeta=true\nalpha=http://stale/\n\n[update]\nstreams=9\n\n"
                                    "[installed]\nversion=1\n");
    // The staged file is replaced outright, not merged with the stale one already there.
    ASSERT_TRUE(UpdateIniData::modifyTempIni(target));

    QSettings written(targetIni(), QSettings::IniFormat);
    written.beginGroup("Channel");
    // Only alpha, alphaRevno and Beta from the installation should remain; the stale lowercase
    // beta and the stale alpha are gone.
    EXPECT_EQ(written.allKeys().size(), 3) << written.allKeys().join(",").toStdString();
    EXPECT_EQ(written.value("alpha").toString(), "http://alpha.example/images/");
    EXPECT_EQ(written.value("alphaRevno").toInt(), 900);
    EXPECT_TRUE(written.value("Beta").toBool());
    EXPECT_FALSE(written.contains("beta"));
    written.endGroup();
    EXPECT_EQ(written.value("update/proxy").toString(), "http://proxy.example:3128");
    EXPECT_EQ(written.value("update/streams").toInt(), 2);
    EXPECT_FALSE(written.contains("other/key"));
    EXPECT_EQ(written.value("current/type").toString(), "client_macosx");
    // What the installation remembers of installed releases goes too.
    const InstalledRelease installed = UpdateIniData::installedRelease(targetIni());
    EXPECT_EQ(installed.version, 899);
    EXPECT_TRUE(installed.statementSeen);
}

TEST_F(ModifyTempIniTest, WithoutSettingsInTheInstallationNoneAreStaged)
{
    writeIni("[current]\nversion=3\ndir=" + recordDir.toUtf8() + "\ntype=update_macosx\n");
    Sandbox::writeFile(targetIni(), "[Channel]\nalpha=http://stale/\n");
    // The installation has no Channel group, so the stale alpha must disappear instead of being
    // kept from the old target file.
    ASSERT_TRUE(UpdateIniData::modifyTempIni(target));
    QSettings written(targetIni(), QSettings::IniFormat);
    EXPECT_FALSE(written.contains("Channel/alpha"));
    EXPECT_EQ(written.value("current/version").toInt(), 3);
}

TEST_F(ModifyTempIniTest, WithoutAValidRecordNothingIsWritten)
{
    // dir names a folder that does not exist, so the record fails get()'s checks and
    // modifyTempIni() stops before writing.
    writeIni("[Channel]\nalpha=http://alpha/\n\n[current]\nversion=3\ndir=/does/not/exist\ntype=update_macosx\n");
    EXPECT_FALSE(UpdateIniData::modifyTempIni(target));
    EXPECT_FALSE(QFileInfo::exists(targetIni()));
}

TEST_F(ModifyTempIniTest, ReportsATargetThatCannotBeWritten)
{
    writeIni("[current]\nversion=3\ndir=" + recordDir.toUtf8() + "\ntype=update_macosx\n");
    // A folder sits at the target file's path, so the write fails and modifyTempIni() returns
    // false.
    ASSERT_TRUE(QDir().mkpath(targetIni()));
    EXPECT_FALSE(UpdateIniData::modifyTempIni(target));
}

TEST_F(ModifyTempIniTest, TargetBeingTheInstallationKeepsItsSettings)
{
    writeIni("[Channel]\nbeta=true\n\n[current]\nversion=3\ndir=" + recordDir.toUtf8() + "\ntype=update_macosx\n");
    // Staging into the installation's own folder writes over its update.ini, and its Channel
    // settings must survive that write.
    ASSERT_TRUE(UpdateIniData::modifyTempIni(sandbox.baseDir()));
    QSettings written(iniFile(), QSettings::IniFormat);
    EXPECT_TRUE(written.value("Channel/beta").toBool());
    EXPECT_EQ(written.value("current/type").toString(), "client_macosx");
}

} // namespace
