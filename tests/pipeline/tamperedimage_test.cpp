// Whole updates against a loopback image server holding a real image of two
// releases, with the server in an attacker's hands but the signed product
// inis untouched: every tampered file, endless or oversized body, replayed
// ini or ini served under another version or step fails the update before
// anything reaches the installation or is started; a clean update of both
// steps still passes.
#include "commandline.h"
#include "configuration.h"
#include "crypto.h"
#include "inidownloadtaskspecification.h"
#include "installationpaths.h"
#include "packedfiles.h"
#include "releasenames.h"
#include "releasestatement.h"
#include "replacementfixture.h"
#include "savedenvironment.h"
#include "signalwait.h"
#include "signingtools.h"
#include "testconfiguration.h"
#include "testhttpserver.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace vm3test;

namespace {

// Paths relative to Contents. kInstaller is published as a tools entry and named as a preinstall
// command.
const QString kUpdater = "SharedSupport/update.app/Contents/MacOS/update";
const QString kClient = "MacOS/vm3client_mac";
const QString kNotes = "Resources/notes.txt";
const QString kInstaller = "install.sh";

// The files of one release.
struct Release {
    int version;
    // The updater is a shell script naming its version. The installer appends the version to the
    // marker file, so the marker shows which install command ran.
    QByteArray updater;
    QByteArray client;
    QByteArray notes;
    QByteArray installer;
};

// Contents follow from the version alone: seed = version * 11 gives 11 for release 1 and 22 for
// release 2, so the two releases differ and patches between them have work to do.
Release release(int version, const QString &markerFile)
{
    const quint32 seed = quint32(version) * 11;
    return {version, "#!/bin/sh\n# updater " + QByteArray::number(version) + "\n" + patternBytes(0, 3000, seed),
            patternBytes(0, 30000, seed + 1) + QByteArray::number(version),
            "notes of release " + QByteArray::number(version) + "\n",
            "#!/bin/sh\necho " + QByteArray::number(version) + " >> '" + markerFile.toUtf8() + "'\n"};
}

// The "<sha512 hex>::<size>" pair the inis state for a file, e.g. 128 hex digits, then "::30001".
QString fileLine(const QByteArray &content)
{
    return sha512Hex(content) + "::" + QString::number(content.size());
}
// Ini keys in the published text use backslashes where the paths have slashes.
QString iniKey(QString name)
{
    return name.replace("/", "\\");
}
// The leading line of each product ini names its release version and step. The rejections of an
// ini under another version or step depend on this line.
QByteArray statement(int version, const char *step)
{
    return "; vm3-release version=" + QByteArray::number(version) + " step=" + step +
           " published=2026-12-12T12:00:00Z\n";
}

class TamperedImageTest : public ::testing::Test
{
protected:
    // Crypto is set up once for the suite, before any signature is checked.
    static void SetUpTestSuite() { initCrypto(); }

    void SetUp() override
    {
        // prepare() rewrites these three variables, so they are saved first and restored in
        // TearDown.
        m_SavedEnv.save({"TMPDIR", "HOME", "VM3_CONFIG_DIR"});
        prepare();
    }

    void TearDown() override
    {
        // The server goes first, then the base directory override and the environment are put
        // back.
        m_Server.reset();
        setUpdaterBaseDirOverride(QString());
        m_SavedEnv.restore();
    }

    // A fresh installation of release 1 that has seen statements, and a
    // server with the images of releases 1 and 2.
    void prepare()
    {
        // prepare() runs again for every case. Dropping the server and replacing m_Root removes
        // the previous routes and directory tree.
        m_Server.reset();
        m_Root = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(m_Root->isValid());
        for (const char *dir : {"tmp", "home", "config", "Contents/SharedSupport", "published"})
            ASSERT_TRUE(QDir().mkpath(m_Root->filePath(dir)));
        // Temp, home and config all land inside the root, so the engine writes nowhere outside it.
        qputenv("TMPDIR", m_Root->filePath("tmp").toUtf8());
        qputenv("HOME", m_Root->filePath("home").toUtf8());
        qputenv("VM3_CONFIG_DIR", m_Root->filePath("config").toUtf8());
        // The updater takes Contents/SharedSupport as its own location, as an installed updater
        // would.
        setUpdaterBaseDirOverride(base());
        m_Server = std::make_unique<TestHttpServer>();
        ASSERT_TRUE(m_Server->listen());

        m_V1 = release(1, marker());
        m_V2 = release(2, marker());
        for (const auto &file : {qMakePair(kUpdater, m_V1.updater), qMakePair(kClient, m_V1.client),
                                 qMakePair(kNotes, m_V1.notes), qMakePair(kInstaller, m_V1.installer)})
            ASSERT_TRUE(writeBytes(installed(file.first), file.second));
        {
            // Scoped so the settings are written before recordInstalledRelease opens the same
            // file.
            QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
            settings.setValue("update/streams", 3);
        }
        // Release 1 is recorded as installed with its statement seen.
        ASSERT_TRUE(UpdateIniData::recordInstalledRelease(UpdateIniData::iniPath(), {1, true}));
        // Release 2 is published with patches from release 1's files.
        publish(m_V1, nullptr);
        publish(m_V2, &m_V1);
    }

    QString base() const { return m_Root->filePath("Contents/SharedSupport"); }
    QString installed(const QString &name) const { return m_Root->filePath("Contents/" + name); }
    QString marker() const { return m_Root->filePath("installer-ran"); }
    // Server path of a file of a release: /images/<version>/<path>.
    static QString remote(int version, const QString &path)
    {
        return "/images/" + QString::number(version) + "/" + path;
    }

    // The updater and client image of a release; with a previous release,
    // patches from its files as well.
    void publish(const Release &r, const Release *previous)
    {
        // The updater ini lists only the updater. The client ini lists the client, the notes and
        // the updater again, plus the install command in [preinstall] and [tools]. Patches exist
        // only for the updater and the client.
        QByteArray updaterIni = statement(r.version, "updater") + "[updater]\n";
        updaterIni += packed("updater", kUpdater, r.updater, r.version);
        QByteArray clientIni = statement(r.version, "client") + "[client]\n";
        clientIni += packed("client", kClient, r.client, r.version);
        clientIni += packed("client", kNotes, r.notes, r.version);
        clientIni += packed("client", kUpdater, r.updater, r.version);
        if (previous) {
            updaterIni += patchLine("updater", kUpdater, previous->updater, r.updater, r.version);
            clientIni += patchLine("client", kClient, previous->client, r.client, r.version);
        }
        clientIni += "[preinstall]\n" + kInstaller.toUtf8() + "=mac\n";
        clientIni += "[tools]\n" + kInstaller.toUtf8() + "=" + fileLine(r.installer).toUtf8() + "\n";
        m_Server->route(remote(r.version, "tools/" + kInstaller), HttpResponse::ok(r.installer));
        publishIni(0, updaterIni, r.version);
        publishIni(1, clientIni, r.version);
    }

    QByteArray packed(const QString &section, const QString &name, const QByteArray &content, int version)
    {
        // The line carries the container's hash and size and then the unpacked content's, so both
        // the download and its result can be checked.
        const QByteArray container = plainContainer(content);
        m_Server->route(remote(version, section + "/" + name + "._lzma2_"), HttpResponse::ok(container));
        return (iniKey(name + "._lzma2_") + "=" + fileLine(container) + "::" + fileLine(content) + "::" + name + "\n")
            .toUtf8();
    }

    QByteArray patchLine(const QString &section, const QString &name, const QByteArray &from, const QByteArray &to,
                         int version)
    {
        // The second hash pair is of the source file the patch applies to, not of its result.
        const QByteArray patch = ensemblePatch(from, to);
        m_Server->route(remote(version, section + "/" + name + ".p_patch_"), HttpResponse::ok(patch));
        return (iniKey(name + ".p_patch_") + "=" + fileLine(patch) + "::" + fileLine(from) + "::" + name + "\n")
            .toUtf8();
    }

    void publishIni(int clientUpdate, const QByteArray &ini, int version)
    {
        // clientUpdate 0 stands for the updater step and 1 for the client step, through stepOf.
        // The ini is kept on disk as published/<version>-<name> and signed there. Its signature
        // and a packed copy are served separately.
        const QString path = m_Root->filePath("published/" + QString::number(version) + "-" +
                                              vm3release::productIniName(vm3test::stepOf(clientUpdate)));
        ASSERT_TRUE(writeBytes(path, ini));
        ASSERT_TRUE(signWithDemoKey(path));
        const QString name = vm3release::productIniName(vm3test::stepOf(clientUpdate));
        m_Server->route(remote(version, name + ".sig"), HttpResponse::ok(readBytes(path + ".sig")));
        m_Server->route(remote(version, name + "._lzma2_"), HttpResponse::ok(plainContainer(ini)));
    }

    // Serves release `from`'s genuine inis of a step under version `to`.
    void serveIniUnder(int clientUpdate, int from, int to)
    {
        // The genuine signed ini of release from is served under release to, so the signature
        // checks out while the content names another version.
        const QString path = m_Root->filePath("published/" + QString::number(from) + "-" +
                                              vm3release::productIniName(vm3test::stepOf(clientUpdate)));
        const QString name = vm3release::productIniName(vm3test::stepOf(clientUpdate));
        m_Server->route(remote(to, name + ".sig"), HttpResponse::ok(readBytes(path + ".sig")));
        m_Server->route(remote(to, name + "._lzma2_"), HttpResponse::ok(plainContainer(readBytes(path))));
    }

    // One run of the engine; arguments as the command line has them after the program.
    bool runStep(const QStringList &arguments, QString *tempDir, QString *report)
    {
        // A fresh configuration and engine for every run; the leading empty string stands for the
        // program name.
        Configuration config;
        EXPECT_TRUE(config.parseCommandLineOptions(QStringList{""} + arguments));
        // Every channel points at the loopback server.
        Configuration::setChannelBaseUrl(m_Server->baseUrl() + "/images/");
        UpdateEngine engine(&config);
        QStringList texts;
        bool finished = false;
        bool concluded = false;
        QObject::connect(&engine, &UpdateEngine::message, [&](const QString &t) { texts << t; });
        QObject::connect(&engine, &UpdateEngine::error, [&](const QString &t) { texts << "error: " + t; });
        // concluded ends the wait on either signal, but only updateFinished makes the run count as
        // finished.
        QObject::connect(&engine, &UpdateEngine::updateFinished, [&] { finished = concluded = true; });
        QObject::connect(&engine, &UpdateEngine::updateCanceled, [&] { concluded = true; });
        // When initialize fails, the run reports false before any temp directory is known or
        // anything starts.
        if (!engine.initialize())
            return false;
        if (tempDir)
            *tempDir = config.tempDir();
        engine.startUpdate();
        EXPECT_TRUE(waitUntil([&] { return concluded; }));
        QCoreApplication::processEvents(); // the deferred deletion of the main task
        *report = texts.join('\n');
        return finished;
    }

    // Everything of the installation but the record of the update in progress.
    TreeState installation() const
    {
        // The update.ini record is left out because it changes while an update is in progress.
        TreeState tree = treeState(m_Root->filePath("Contents"));
        tree.remove("SharedSupport/update.ini");
        return tree;
    }
    QMap<QString, QVariant> stateFileWithoutRecord() const
    {
        // Every value of the installation's record except the current/ group, so changes beyond
        // the update in progress show up.
        QSettings settings(UpdateIniData::installationIniPath(m_Root->filePath("Contents")), QSettings::IniFormat);
        QMap<QString, QVariant> values;
        for (const QString &key : settings.allKeys()) {
            if (!key.startsWith("current/"))
                values.insert(key, settings.value(key));
        }
        return values;
    }

    std::unique_ptr<QTemporaryDir> m_Root;
    std::unique_ptr<TestHttpServer> m_Server;
    vm3test::SavedEnvironment m_SavedEnv;
    Release m_V1;
    Release m_V2;
};

} // namespace

// Step one (--nouser update_macosx 2) stages updater 2 with its statement seen. Step two runs as
// that staged updater (--clientupdate client_macosx 2) and installs release 2. It must also run
// the published install command, which writes "2\n", record version 2 and remove the temp
// directory.
TEST_F(TamperedImageTest, ACleanUpdateOfBothStepsInstallsTheNewRelease)
{
    QString tempDir;
    QString report;
    ASSERT_TRUE(runStep({"--nouser", "update_macosx", "2"}, &tempDir, &report)) << report.toStdString();
    EXPECT_EQ(readBytes(tempDir + "/" + kUpdater), m_V2.updater);
    const QString staged = tempDir + "/SharedSupport";
    EXPECT_TRUE(UpdateIniData::installedRelease(staged + "/update.ini").statementSeen);

    // The staged updater performs the second step from the temporary directory.
    setUpdaterBaseDirOverride(staged + "/");
    ASSERT_TRUE(runStep({"--clientupdate", "client_macosx", "2"}, nullptr, &report)) << report.toStdString();
    EXPECT_EQ(readBytes(installed(kUpdater)), m_V2.updater);
    EXPECT_EQ(readBytes(installed(kClient)), m_V2.client);
    EXPECT_EQ(readBytes(installed(kNotes)), m_V2.notes);
    EXPECT_EQ(readBytes(marker()), "2\n") << "the published install command ran";
    const InstalledRelease remembered = UpdateIniData::installedRelease(
        UpdateIniData::installationIniPath(m_Root->filePath("Contents")));
    EXPECT_EQ(remembered.version, 2);
    EXPECT_TRUE(remembered.statementSeen);
    EXPECT_FALSE(QFileInfo::exists(tempDir));
}

// Each case breaks both patches: a 404, or a patch producing "x". Both steps must fall back to the
// full containers and still install release 2.
TEST_F(TamperedImageTest, PatchesThatCannotBeDownloadedAreReplacedByTheirPackedFilesInBothSteps)
{
    const QString updaterPatch = kUpdater + ".p_patch_";
    const QString clientPatch = kClient + ".p_patch_";
    struct Case {
        const char *what;
        std::function<HttpResponse(const QByteArray &from)> answer;
    };
    const QList<Case> cases{
        {"missing on the server", [](const QByteArray &) { return HttpResponse::withStatus(404); }},
        {"making something else", [](const QByteArray &from) { return HttpResponse::ok(ensemblePatch(from, "x")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        m_Server->route(remote(2, "updater/" + updaterPatch), c.answer(m_V1.updater));
        m_Server->route(remote(2, "client/" + clientPatch), c.answer(m_V1.client));
        QString tempDir;
        QString report;
        ASSERT_TRUE(runStep({"--nouser", "update_macosx", "2"}, &tempDir, &report)) << report.toStdString();
        EXPECT_TRUE(report.contains(QString("Patch %1 could not be downloaded, downloading the full file %2 instead")
                                        .arg(updaterPatch, kUpdater + "._lzma2_")))
            << report.toStdString();
        EXPECT_EQ(readBytes(tempDir + "/" + kUpdater), m_V2.updater);

        setUpdaterBaseDirOverride(tempDir + "/SharedSupport/");
        ASSERT_TRUE(runStep({"--clientupdate", "client_macosx", "2"}, nullptr, &report)) << report.toStdString();
        EXPECT_TRUE(report.contains(QString("Patch %1 could not be downloaded").arg(clientPatch)))
            << report.toStdString();
        EXPECT_EQ(readBytes(installed(kUpdater)), m_V2.updater);
        EXPECT_EQ(readBytes(installed(kClient)), m_V2.client);
        EXPECT_EQ(readBytes(installed(kNotes)), m_V2.notes);
        // The client container is fetched exactly once, after the failed patch.
        EXPECT_EQ(m_Server->requestCount(remote(2, "client/" + kClient + "._lzma2_")), 1);
        setUpdaterBaseDirOverride(base());
    }
}

// Each case gets a fresh installation and image, then applies its change and runs one step. The
// run must not finish and must report one of the case's reasons. Less than 1 MiB may be left in
// the temp directory. The installation and its record must be unchanged, "owned" must not reach
// the marker, and no staged record or argument file may remain.
TEST_F(TamperedImageTest, EveryAttackFailsBeforeTheInstallationChangesOrAnythingStarts)
{
    // What an attacker would like to run: it leaves its mark where the
    // genuine install command leaves the release number.
    QByteArray script;
    struct Case {
        const char *what;
        int clientUpdate;
        std::function<void()> attack;
        QStringList reasons; // the failure shows one of these texts
        // Empty means the default step arguments chosen from clientUpdate.
        QStringList arguments = {};
    };
    const QList<Case> cases{
        {"the updater's patch and packed file make a shell script",
         0,
         [&] {
             m_Server->route(remote(2, "updater/" + kUpdater + ".p_patch_"),
                             HttpResponse::ok(ensemblePatch(m_V1.updater, script)));
             m_Server->route(remote(2, "updater/" + kUpdater + "._lzma2_"), HttpResponse::ok(plainContainer(script)));
         },
         {"Downloaded updater/" + kUpdater + "._lzma2_ does not match",
          "The new updater does not match its product ini"}},
        {"the updater's container holds a shell script, the installed updater edited by hand",
         0,
         [&] {
             ASSERT_TRUE(writeBytes(installed(kUpdater), "edited"));
             m_Server->route(remote(2, "updater/" + kUpdater + "._lzma2_"), HttpResponse::ok(plainContainer(script)));
         },
         {"Downloaded updater/" + kUpdater + "._lzma2_ does not match",
          "The new updater does not match its product ini"}},
        {"a client container holds something else",
         1,
         [&] { m_Server->route(remote(2, "client/" + kNotes + "._lzma2_"), HttpResponse::ok(plainContainer(script))); },
         {kNotes}},
        {"a client container never ends",
         1,
         [&] {
             // A pattern of 1 << 32 bytes, 4 GiB, with no Content-Length, so the download must be
             // cut off at the size the ini signs.
             m_Server->route(remote(2, "client/" + kNotes + "._lzma2_"),
                             HttpResponse::pattern(qint64(1) << 32).withoutContentLength());
         },
         {"client/" + kNotes + "._lzma2_ is larger than the"}},
        {"a client container announces more than its signed size",
         1,
         [&] { m_Server->route(remote(2, "client/" + kNotes + "._lzma2_"), HttpResponse::pattern(qint64(1) << 32)); },
         {"client/" + kNotes + "._lzma2_ is larger than the"}},
        {"a client patch and its packed file make something else",
         1,
         [&] {
             m_Server->route(remote(2, "client/" + kClient + ".p_patch_"),
                             HttpResponse::ok(ensemblePatch(m_V1.client, script)));
             m_Server->route(remote(2, "client/" + kClient + "._lzma2_"), HttpResponse::ok(plainContainer(script)));
         },
         {"Downloaded client/" + kClient + "._lzma2_ does not match"}},
        {"a client patch and its packed file are missing",
         1,
         [&] {
             m_Server->route(remote(2, "client/" + kClient + ".p_patch_"), HttpResponse::withStatus(404));
             m_Server->route(remote(2, "client/" + kClient + "._lzma2_"), HttpResponse::withStatus(404));
         },
         {"Unable to download client/" + kClient + "._lzma2_"}},
        {"the install command is another script",
         1,
         [&] { m_Server->route(remote(2, "tools/" + kInstaller), HttpResponse::ok(script)); },
         {kInstaller}},
        {"release 1's inis replayed to an installation of release 2",
         0,
         [&] {
             // The recorded version is 2 and the alpha channel's revno is 1, so a plain --nouser
             // run asks for version 1 and must refuse it as older.
             ASSERT_TRUE(UpdateIniData::recordInstalledRelease(UpdateIniData::iniPath(), {2, true}));
             // The version comes from the channel settings, not the command line.
             QSettings channel(m_Root->filePath("config/update.ini"), QSettings::IniFormat);
             channel.setValue("Channel/alpha", m_Server->baseUrl() + "/images/");
             channel.setValue("Channel/alphaRevno", 1);
         },
         {"Version 1 is older than the installed version 2"},
         {"--nouser"}},
        {"release 1's updater ini served as release 2's",
         0,
         [&] { serveIniUnder(0, 1, 2); },
         {"The product ini describes version 1, not the requested version 2"}},
        {"release 1's client ini served as release 2's",
         1,
         [&] { serveIniUnder(1, 1, 2); },
         {"The product ini describes version 1, not the requested version 2"}},
        {"the updater ini served as the client ini",
         1,
         [&] {
             // Release 2's signed updater ini, served under the client step's names.
             const QString path = m_Root->filePath("published/2-update_macosx.ini");
             m_Server->route(remote(2, "vm3_client_macosx.ini.sig"), HttpResponse::ok(readBytes(path + ".sig")));
             m_Server->route(remote(2, "vm3_client_macosx.ini._lzma2_"),
                             HttpResponse::ok(plainContainer(readBytes(path))));
         },
         {"The product ini is meant for the updater step, not the client step"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prepare(); // a fresh installation and image for every attack
        // Built after prepare() because the marker path lies in the new root.
        script = "#!/bin/sh\necho owned >> '" + marker().toUtf8() + "'\n";
        c.attack();
        // Snapshots are taken after the case's change, since one case edits the installed updater
        // by hand.
        const TreeState before = installation();
        const auto stateBefore = stateFileWithoutRecord();
        QStringList arguments = c.arguments;
        if (arguments.isEmpty())
            arguments = c.clientUpdate ? QStringList{"--clientupdate", "client_macosx", "2"}
                                       : QStringList{"--nouser", "update_macosx", "2"};
        QString tempDir;
        QString report;
        EXPECT_FALSE(runStep(arguments, &tempDir, &report));
        EXPECT_TRUE(std::any_of(c.reasons.begin(), c.reasons.end(), [&](const QString &reason) {
            return report.contains(reason);
        })) << report.toStdString();
        // However much a server sends, no more than the signed sizes stays.
        qint64 kept = 0;
        // Counts hidden files too, in all subdirectories of the temp directory.
        for (QDirIterator it(tempDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
            kept += QFileInfo(it.next()).size();
        EXPECT_LT(kept, 1 << 20);
        EXPECT_TRUE(installation() == before) << describe(installation());
        EXPECT_EQ(stateFileWithoutRecord(), stateBefore);
        EXPECT_FALSE(readBytes(marker()).contains("owned")) << "nothing of the attacker's ran";
        EXPECT_FALSE(QFile::exists(tempDir + "/SharedSupport/update.ini")) << "no second step can start";
        // No argument file may remain for a second step to start from.
        EXPECT_FALSE(QFile::exists(CommandLine::argumentFilePath()));
    }
}
