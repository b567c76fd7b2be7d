// The update engine around whole update runs against a loopback image server:
// a small client product end to end, the order of the steps, what a failure
// and an abort keep (record and temporary files) and what success removes,
// continuing an earlier update of the same version and cleaning up one of
// another version, the proxy setting, the download figures sampled once a
// second, and the removal of files older updater versions left behind.
#include "commandline.h"
#include "configuration.h"
#include "crypto.h"
#include "inidownloadtaskspecification.h"
#include "installationpaths.h"
#include "maintaskspecification.h"
#include "packedfiles.h"
#include "processtools.h"
#include "releasenames.h"
#include "replacejournal.h"
#include "savedenvironment.h"
#include "signalwait.h"
#include "signingtools.h"
#include "taskprobe.h"
#include "testconfiguration.h"
#include "testhttpserver.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "workingarea.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

using namespace vm3test;

namespace {

constexpr int kVersion = 815;

QString sha512(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

QString fileLine(const QByteArray &content)
{
    return sha512(content) + "::" + QString::number(content.size());
}

// Everything the engine emits, in order; "#zero" marks an all-zero
// downloadProgress, "#finished" and "#canceled" the conclusions.
class EngineProbe : public QObject
{
public:
    explicit EngineProbe(UpdateEngine *engine)
    {
        connect(engine, &UpdateEngine::message, this, [this](const QString &text) { events << text; });
        connect(engine, &UpdateEngine::error, this, [this](const QString &text) { errors << text; });
        connect(engine, &UpdateEngine::fatalError, this, [this](const QString &text) { fatalErrors << text; });
        connect(engine, &UpdateEngine::updateProgress, this, [this](qreal value) { progress << value; });
        connect(engine, &UpdateEngine::downloadProgress, this,
                [this](qulonglong done, qulonglong total, qulonglong speed, bool downloading) {
                    samples << std::make_tuple(done, total, speed, downloading);
                    if (!done && !total && !speed && !downloading)
                        events << "#zero";
                });
        connect(engine, &UpdateEngine::updateFinished, this, [this] { events << "#finished"; });
        connect(engine, &UpdateEngine::updateCanceled, this, [this] { events << "#canceled"; });
    }

    bool concluded() const { return events.contains("#finished") || events.contains("#canceled"); }
    bool waitForEnd()
    {
        return waitUntil([this] { return concluded(); });
    }
    QString all() const { return (events + errors).join('\n'); }

    QStringList events;
    QStringList errors;
    QStringList fatalErrors;
    QVector<qreal> progress;
    QVector<std::tuple<qulonglong, qulonglong, qulonglong, bool>> samples;
};

// Whether `expected` appears in `actual` in this order (other entries between).
::testing::AssertionResult inOrder(const QStringList &actual, const QStringList &expected)
{
    int at = 0;
    for (const QString &text : expected) {
        const int found = actual.indexOf(text, at);
        if (found < 0)
            return ::testing::AssertionFailure() << "\"" << text.toStdString() << "\" missing or out of order in\n"
                                                 << actual.join('\n').toStdString();
        at = found + 1;
    }
    return ::testing::AssertionSuccess();
}

class UpdateEngineTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { initCrypto(); }

    void SetUp() override
    {
        ASSERT_TRUE(m_Root.isValid());
        for (const char *dir : {"tmp", "home", "config", "Contents/SharedSupport", "published"})
            ASSERT_TRUE(QDir().mkpath(m_Root.filePath(dir)));
        m_SavedEnv.save({"TMPDIR", "HOME", "VM3_CONFIG_DIR"});
        qputenv("TMPDIR", m_Root.filePath("tmp").toUtf8());
        qputenv("HOME", m_Root.filePath("home").toUtf8());
        qputenv("VM3_CONFIG_DIR", m_Root.filePath("config").toUtf8());
        setUpdaterBaseDirOverride(base());
        ASSERT_TRUE(m_Server.listen());
    }

    void TearDown() override
    {
        m_Server.close();
        setUpdaterBaseDirOverride(QString());
        m_SavedEnv.restore();
    }

    // The folder that holds the updater bundle; the installation is one above.
    QString base() const { return m_Root.filePath("Contents/SharedSupport"); }
    QString installed(const QString &name) const { return m_Root.filePath("Contents/" + name); }
    QString systemTemp() const { return m_Root.filePath("tmp"); }
    // The updater's working area below the system temporary folder.
    QString area() const { return systemTemp() + "/velmorine-" + QString::number(::geteuid()); }
    // A folder of the working area as the updater makes it (mode 0700, the
    // area too); returns its path.
    QString privateFolder(const QString &name) const
    {
        for (const QString &dir : {area(), area() + "/" + name}) {
            QDir().mkpath(dir);
            QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        return area() + "/" + name;
    }
    static QString remote(const QString &path, int version = kVersion)
    {
        return "/images/" + QString::number(version) + "/" + path;
    }

    std::unique_ptr<Configuration> makeConfig(int clientUpdate, int version = kVersion)
    {
        auto config = std::make_unique<Configuration>();
        const QStringList arguments{"", clientUpdate ? "--clientupdate" : "--nouser",
                                    clientUpdate ? "client_macosx" : "update_macosx", QString::number(version)};
        EXPECT_TRUE(config->parseCommandLineOptions(arguments));
        Configuration::setChannelBaseUrl(m_Server.baseUrl() + "/images/");
        return config;
    }

    // Signs the product ini with the demo key and serves it packed.
    void publishIni(int clientUpdate, const QByteArray &ini, int version = kVersion)
    {
        const QString path = m_Root.filePath("published/p.ini");
        ASSERT_TRUE(writeBytes(path, ini));
        ASSERT_TRUE(signWithDemoKey(path));
        const QString name = vm3release::productIniName(vm3test::stepOf(clientUpdate));
        m_Server.route(remote(name + ".sig", version), HttpResponse::ok(readBytes(path + ".sig")));
        m_Server.route(remote(name + "._lzma2_", version), HttpResponse::ok(plainContainer(ini)));
    }

    void writeRecord(int version, const QString &dir)
    {
        ASSERT_TRUE(UpdateIniData::modify(version, dir, m_Root.filePath("Contents"), "client_macosx"));
    }

    // The settings of the user that share update.ini with the record.
    void writeUserSettings(const QString &proxy = QString())
    {
        QSettings settings(base() + "/update.ini", QSettings::IniFormat);
        settings.setValue("Channel/beta", true);
        settings.setValue("update/proxy", proxy);
        settings.setValue("update/streams", 2);
    }

    QTemporaryDir m_Root;
    TestHttpServer m_Server;
    vm3test::SavedEnvironment m_SavedEnv;
};

// A client product: a packed new program over an installed old one, a plain
// new file and an installed file the update deletes.
class ClientProductTest : public UpdateEngineTest
{
protected:
    void SetUp() override
    {
        UpdateEngineTest::SetUp();
        ASSERT_TRUE(writeBytes(installed("MacOS/vm3client_mac"), "old program"));
        ASSERT_TRUE(writeBytes(installed("Resources/obsolete.txt"), "obsolete"));
        const QByteArray container = plainContainer(m_Program);
        ASSERT_FALSE(container.isEmpty());
        m_Ini = "[client]\n"
                "MacOS/vm3client_mac._lzma2_=" +
                (fileLine(container) + "::" + fileLine(m_Program) + "::MacOS/vm3client_mac\n").toLatin1() +
                "Resources/notes.txt=" + (fileLine(m_Notes) + "\n").toLatin1() +
                "[delete]\n"
                "Resources/obsolete.txt=1\n"
                "[postinstall]\n"
                "post.sh=mac\n"
                "[preinstall]\n"
                "pre.sh=mac\n"
                "[tools]\n";
        // The commands are published files: installed already, so nothing is
        // fetched for them; a run puts them into its temporary directory.
        for (const char *name : {"post", "pre"}) {
            ASSERT_TRUE(writeBytes(installed(QString(name) + ".sh"), commandScript(name)));
            m_Ini += QByteArray(name) + ".sh=" + fileLine(commandScript(name)).toLatin1() + "\n";
        }
        m_Server.route(remote("client/MacOS/vm3client_mac._lzma2_"), HttpResponse::ok(container));
        m_Server.route(remote("client/Resources/notes.txt"), HttpResponse::ok(m_Notes));
        publishIni(1, m_Ini);
    }

    // Install commands that note whether the new files are in place yet.
    QByteArray commandScript(const char *name) const
    {
        return QStringLiteral("#!/bin/sh\nif [ -e '%1' ] && [ ! -e '%2' ]; then state=new; "
                              "else state=old; fi\necho %3 $state >> '%4'\n")
            .arg(installed("Resources/notes.txt"), installed("Resources/obsolete.txt"), name, commandLog())
            .toUtf8();
    }
    void writeInstallCommands(const QString &tempDir)
    {
        for (const char *name : {"pre", "post"}) {
            const QString script = tempDir + "/" + name + ".sh";
            ASSERT_TRUE(writeBytes(script, commandScript(name)));
            ASSERT_TRUE(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
    }
    QString commandLog() const { return m_Root.filePath("commands.log"); }

    void expectInstallationUntouched()
    {
        EXPECT_EQ(readBytes(installed("MacOS/vm3client_mac")), "old program");
        EXPECT_TRUE(QFile::exists(installed("Resources/obsolete.txt")));
        EXPECT_FALSE(QFile::exists(installed("Resources/notes.txt")));
    }

    void expectUpdated()
    {
        EXPECT_EQ(readBytes(installed("MacOS/vm3client_mac")), m_Program);
        EXPECT_EQ(readBytes(installed("Resources/notes.txt")), m_Notes);
        EXPECT_FALSE(QFile::exists(installed("Resources/obsolete.txt")));
    }

    const QByteArray m_Program = patternBytes(0, 20000, 7);
    const QByteArray m_Notes = "release notes\n";
    QByteArray m_Ini;
};

} // namespace

TEST_F(ClientProductTest, ClientUpdateRunsEveryStepInOrderAndRemovesItsTemporaryFiles)
{
    writeUserSettings();
    ASSERT_TRUE(writeBytes(CommandLine::argumentFilePath(), "--clientupdate\nclient_macosx\n815\n"));
    privateFolder("velmorine_update_log");
    ASSERT_TRUE(writeBytes(ProcessTools::starterScriptPath(), "update --open-bundle staged/update.app"));
    auto config = makeConfig(1);
    UpdateEngine engine(config.get());
    EngineProbe probe(&engine);
    ASSERT_TRUE(engine.initialize()) << probe.all().toStdString();
    EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);
    EXPECT_TRUE(engine.isActive());
    const QString tempDir = config->tempDir();
    EXPECT_EQ(QFileInfo(tempDir).absolutePath(), QDir(area()).absolutePath());
    EXPECT_TRUE(QFileInfo(tempDir).fileName().startsWith("velmorine_temp_"));
    EXPECT_EQ(config->installDir(), defaultInstallDir());

    int version = 0;
    QString type, dir, vm3dir;
    ASSERT_TRUE(UpdateIniData::get(&version, &dir, &vm3dir, &type));
    EXPECT_EQ(version, kVersion);
    EXPECT_EQ(dir, tempDir);
    EXPECT_EQ(vm3dir, config->installDir());
    EXPECT_EQ(type, "client_macosx");

    writeInstallCommands(tempDir);
    ASSERT_TRUE(engine.startUpdate());
    EXPECT_EQ(engine.state(), UpdateEngine::RUNNING);
    ASSERT_TRUE(probe.waitForEnd());
    ASSERT_EQ(engine.state(), UpdateEngine::FINISHED) << probe.all().toStdString();
    EXPECT_FALSE(engine.isActive());
    EXPECT_EQ(engine.mainTask(), nullptr);
    EXPECT_TRUE(probe.errors.isEmpty()) << probe.all().toStdString();

    expectUpdated();
    // Each step starts only after the one before it has ended.
    EXPECT_TRUE(
        inOrder(probe.events, {"Starting update process for client", "Download / check product ini",
                               "Compiling download and replace list for client", "Downloading files",
                               "Starting install condition", "Starting file updates", "Starting deleting files",
                               "Starting install condition", "Remove temporary files...", "Temporary files removed.",
                               "Update successfully finished", "#zero", "#finished"}));
    const int lastDownload = std::max(probe.events.indexOf("Downloading client/MacOS/vm3client_mac._lzma2_ finished"),
                                      probe.events.indexOf("Downloading client/Resources/notes.txt finished"));
    EXPECT_GT(lastDownload, probe.events.indexOf("Downloading files"));
    EXPECT_LT(lastDownload, probe.events.indexOf("Starting install condition"));
    EXPECT_EQ(probe.events.last(), "#finished");
    EXPECT_EQ(readBytes(commandLog()), "pre old\npost new\n");
    // Subtask weights of the client step add up to 1.2.
    ASSERT_FALSE(probe.progress.isEmpty());
    EXPECT_NEAR(*std::max_element(probe.progress.begin(), probe.progress.end()), 1.2, 1e-9);

    // Success removes the temporary directory, the record, the argument
    // file and the starter script of the hand-over, and keeps the user's own
    // settings in update.ini.
    EXPECT_FALSE(QFileInfo::exists(tempDir));
    EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(QFile::exists(CommandLine::argumentFilePath()));
    EXPECT_FALSE(QFile::exists(ProcessTools::starterScriptPath()));
    QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
    EXPECT_TRUE(settings.value("Channel/beta").toBool());
    EXPECT_EQ(settings.value("update/streams").toInt(), 2);
    EXPECT_FALSE(settings.contains("current/dir"));
}

TEST_F(ClientProductTest, FailureKeepsRecordAndTemporaryFilesAndTheNextRunContinues)
{
    // The packed program is missing on the server: downloads fail for good.
    m_Server.route(remote("client/MacOS/vm3client_mac._lzma2_"), HttpResponse::withStatus(404));
    QString tempDir;
    {
        auto config = makeConfig(1);
        UpdateEngine engine(config.get());
        EngineProbe probe(&engine);
        ASSERT_TRUE(engine.initialize());
        tempDir = config->tempDir();
        engine.startUpdate();
        ASSERT_TRUE(probe.waitForEnd());
        ASSERT_EQ(engine.state(), UpdateEngine::CANCELED) << probe.all().toStdString();
        EXPECT_FALSE(probe.events.contains("User aborted update")) << "a failure is no abort";
        EXPECT_FALSE(probe.events.contains("Update successfully finished"));
        // The figures are reset before the end is announced.
        ASSERT_GE(probe.events.size(), 2);
        EXPECT_EQ(probe.events.mid(probe.events.size() - 2), QStringList({"#zero", "#canceled"}));
        expectInstallationUntouched();
        int version = 0;
        QString dir;
        ASSERT_TRUE(UpdateIniData::get(&version, &dir, nullptr, nullptr));
        EXPECT_EQ(version, kVersion);
        EXPECT_EQ(dir, tempDir);
        EXPECT_TRUE(QFile::exists(tempDir + "/vm3_client_macosx.ini"));
        EXPECT_TRUE(QFile::exists(tempDir + "/Resources/notes.txt"));
        QCoreApplication::processEvents(); // the deferred deletion of the main task
    }

    // The next start for the same version continues in the same directory and
    // fetches only what is still missing.
    m_Server.route(remote("client/MacOS/vm3client_mac._lzma2_"), HttpResponse::ok(plainContainer(m_Program)));
    auto config = makeConfig(1);
    UpdateEngine engine(config.get());
    EngineProbe probe(&engine);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(config->tempDir(), tempDir);
    EXPECT_EQ(probe.events, QStringList({"Previous update session for v. 815 found"}));
    writeInstallCommands(tempDir);
    engine.startUpdate();
    ASSERT_TRUE(probe.waitForEnd());
    ASSERT_EQ(engine.state(), UpdateEngine::FINISHED) << probe.all().toStdString();
    expectUpdated();
    EXPECT_EQ(m_Server.requestCount(remote("vm3_client_macosx.ini._lzma2_")), 1);
    EXPECT_EQ(m_Server.requestCount(remote("vm3_client_macosx.ini.sig")), 1);
    EXPECT_EQ(m_Server.requestCount(remote("client/Resources/notes.txt")), 1);
    EXPECT_FALSE(QFileInfo::exists(tempDir));
    EXPECT_FALSE(QFile::exists(UpdateIniData::iniPath())) << "a file holding only the record goes";
}

// The client step's changes are one: when the update ends after the
// replacement has begun and before the deletions are done, the main task
// rolls back what was replaced, and the installation is version 1 again.
TEST_F(ClientProductTest, AnUpdateEndingBetweenReplacementAndCommitIsRolledBack)
{
    const struct {
        const char *what;
        bool wrongProgram;           // the unpacked program fails its check
        const char *cancelOnMessage; // the user stops the update at this message
    } cases[] = {
        {"a replaced file fails its check", true, nullptr},
        {"stopped as the deletions start", false, "Starting deleting files"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.wrongProgram) {
            QByteArray ini = m_Ini;
            ini.replace(fileLine(m_Program).toLatin1(), fileLine("another build").toLatin1());
            publishIni(1, ini);
        } else {
            publishIni(1, m_Ini);
        }
        auto config = makeConfig(1);
        UpdateEngine engine(config.get());
        EngineProbe probe(&engine);
        ASSERT_TRUE(engine.initialize()) << probe.all().toStdString();
        writeInstallCommands(config->tempDir());
        if (c.cancelOnMessage)
            QObject::connect(&engine, &UpdateEngine::message, &probe, [&](const QString &text) {
                if (text == c.cancelOnMessage)
                    engine.cancelUpdate();
            });
        engine.startUpdate();
        ASSERT_TRUE(probe.waitForEnd());
        EXPECT_EQ(probe.events.last(), "#canceled");
        EXPECT_TRUE(inOrder(probe.events, {"Starting file updates", "rolling back file updates"}))
            << probe.all().toStdString();
        expectInstallationUntouched();
        EXPECT_FALSE(QFile::exists(installed(".vm3update.journal")));
        EXPECT_EQ(readBytes(commandLog()), "pre old\n") << "no post-install command after a rollback";
        QFile::remove(commandLog());
        QCoreApplication::processEvents(); // the deferred deletion of the main task
    }
}

// A journal that cannot be begun (here: another updater holds it) stops the
// update before the replacement starts; there is nothing to roll back.
TEST_F(ClientProductTest, AJournalThatCannotBeBegunStopsTheUpdateBeforeAnyFileIsReplaced)
{
    auto config = makeConfig(1);
    UpdateEngine engine(config.get());
    EngineProbe probe(&engine);
    ASSERT_TRUE(engine.initialize()) << probe.all().toStdString();
    writeInstallCommands(config->tempDir());
    ReplaceJournal running(config->installDir());
    ASSERT_TRUE(running.begin()) << running.errorString().toStdString();
    engine.startUpdate();
    ASSERT_TRUE(probe.waitForEnd());
    EXPECT_EQ(probe.events.last(), "#canceled");
    EXPECT_EQ(probe.events.filter("is in use by another updater").size(), 1) << probe.all().toStdString();
    EXPECT_FALSE(probe.events.contains("Starting file updates"));
    EXPECT_FALSE(probe.events.contains("rolling back file updates"));
    expectInstallationUntouched();
    EXPECT_EQ(readBytes(commandLog()), "pre old\n");
    EXPECT_TRUE(running.rollback(nullptr));
}

TEST_F(ClientProductTest, UnverifiedProductIniStopsTheUpdateBeforeAnyDownload)
{
    publishIni(1, m_Ini);
    // The signature of another text.
    const QString other = m_Root.filePath("published/other.ini");
    ASSERT_TRUE(writeBytes(other, m_Ini + "\n"));
    ASSERT_TRUE(signWithDemoKey(other));
    m_Server.route(remote("vm3_client_macosx.ini.sig"), HttpResponse::ok(readBytes(other + ".sig")));

    auto config = makeConfig(1);
    UpdateEngine engine(config.get());
    EngineProbe probe(&engine);
    ASSERT_TRUE(engine.initialize());
    engine.startUpdate();
    ASSERT_TRUE(probe.waitForEnd());
    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
    EXPECT_TRUE(probe.events.contains("Could not verify the product ini file. Aborting")) << probe.all().toStdString();
    EXPECT_FALSE(probe.events.contains("Compiling download and replace list for client"));
    EXPECT_EQ(m_Server.requestCount(remote("client/Resources/notes.txt")), 0);
    EXPECT_EQ(m_Server.requestCount(remote("client/MacOS/vm3client_mac._lzma2_")), 0);
    expectInstallationUntouched();
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(QFileInfo::exists(config->tempDir()));
}

TEST_F(ClientProductTest, AbortSamplesFiguresWhileRunningAndEndsAsUserAbort)
{
    // The program stalls part-way, so a download is in progress while we look.
    const QByteArray container = plainContainer(m_Program);
    m_Server.route(remote("client/MacOS/vm3client_mac._lzma2_"), HttpResponse::stallAfter(container, 1000));

    auto config = makeConfig(1);
    UpdateEngine engine(config.get());
    EngineProbe probe(&engine);
    engine.cancelUpdate(); // not running: nothing happens
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    ASSERT_TRUE(engine.initialize());
    engine.cancelUpdate();
    EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);
    engine.startUpdate();

    // The finished product ini downloads count with the bytes they received.
    const qulonglong iniBytes = qulonglong(plainContainer(m_Ini).size() + 128);
    const auto sawPartialDownload = [&] {
        for (const auto &sample : probe.samples) {
            if (std::get<3>(sample) && std::get<0>(sample) == iniBytes + m_Notes.size() + 1000 &&
                std::get<1>(sample) == iniBytes + container.size() + m_Notes.size())
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(sawPartialDownload)) << probe.all().toStdString();
    EXPECT_FALSE(probe.concluded());

    engine.cancelUpdate();
    ASSERT_TRUE(probe.waitForEnd());
    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
    EXPECT_TRUE(probe.events.contains("User aborted update")) << probe.all().toStdString();
    EXPECT_EQ(probe.events.mid(probe.events.size() - 2), QStringList({"#zero", "#canceled"}));
    const auto samplesAtEnd = probe.samples.size();
    expectInstallationUntouched();
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));

    // After an abort the window may start over; the record is continued.
    engine.resetAfterCancel();
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    EXPECT_FALSE(engine.isActive());
    ASSERT_TRUE(engine.initialize());
    EXPECT_TRUE(probe.events.contains("Previous update session for v. 815 found"));
    // The timer stopped with the run: no samples after the end.
    EXPECT_EQ(probe.samples.size(), samplesAtEnd);
}

TEST_F(ClientProductTest, AbortDuringParallelDownloadsEndsAsUserAbortWithoutAnError)
{
    // Both files stall part-way: the abort reaches one download first, and its
    // sibling must end as part of the same abort, not as a failure.
    const QByteArray container = plainContainer(m_Program);
    m_Server.route(remote("client/MacOS/vm3client_mac._lzma2_"), HttpResponse::stallAfter(container, 1000));
    m_Server.route(remote("client/Resources/notes.txt"), HttpResponse::stallAfter(m_Notes, 5));

    auto config = makeConfig(1);
    UpdateEngine engine(config.get());
    EngineProbe probe(&engine);
    ASSERT_TRUE(engine.initialize());
    engine.startUpdate();
    const qulonglong iniBytes = qulonglong(plainContainer(m_Ini).size() + 128);
    ASSERT_TRUE(waitUntil([&] {
        for (const auto &sample : probe.samples) {
            if (std::get<0>(sample) == iniBytes + 1000 + 5)
                return true;
        }
        return false;
    })) << probe.all().toStdString();

    engine.cancelUpdate();
    ASSERT_TRUE(probe.waitForEnd());
    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
    EXPECT_TRUE(probe.events.contains("User aborted update")) << probe.all().toStdString();
    EXPECT_TRUE(probe.errors.isEmpty()) << probe.all().toStdString();
    EXPECT_FALSE(probe.all().contains("Unable to download")) << probe.all().toStdString();
    expectInstallationUntouched();
}

TEST_F(UpdateEngineTest, RecordOfAnotherVersionIsCleanedUpAndReplaced)
{
    writeUserSettings();
    const QString old = privateFolder("velmorine_temp_0");
    ASSERT_TRUE(writeBytes(old + "/client/Frameworks/lib.dylib", "x"));
    ASSERT_TRUE(writeBytes(old + "/.hidden", "x"));
    ASSERT_TRUE(QDir().mkpath(old + "/empty/deeper"));
    writeRecord(700, old);

    auto config = makeConfig(1);
    UpdateEngine engine(config.get());
    EngineProbe probe(&engine);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(probe.events, QStringList({"Cleanup previous session (v. 700, " + old + ") files...", "Ok"}));
    // velmorine_temp_0 was removed, so it is free again for the new update.
    EXPECT_EQ(config->tempDir(), old);
    EXPECT_TRUE(QDir(old).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    EXPECT_TRUE(QFileInfo(config->tempDir()).isDir());
    EXPECT_EQ(config->installDir(), defaultInstallDir());
    int version = 0;
    QString dir;
    ASSERT_TRUE(UpdateIniData::get(&version, &dir, nullptr, nullptr));
    EXPECT_EQ(version, kVersion);
    EXPECT_EQ(dir, config->tempDir());
    QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
    EXPECT_TRUE(settings.value("Channel/beta").toBool()) << "the user's settings survive the clean-up";
}

TEST_F(UpdateEngineTest, CleanUpRemovesLinksAsLinksAndLeavesWhatTheyPointTo)
{
    const QString outside = m_Root.filePath("outside");
    ASSERT_TRUE(writeBytes(outside + "/keep.txt", "keep"));
    const QString old = privateFolder("velmorine_temp_3");
    ASSERT_TRUE(writeBytes(old + "/a/file", "x"));
    ASSERT_TRUE(QFile::link(outside, old + "/a/link"));
    ASSERT_TRUE(QFile::link(outside + "/keep.txt", old + "/filelink"));
    writeRecord(700, old);

    auto config = makeConfig(1);
    UpdateEngine engine(config.get());
    EngineProbe probe(&engine);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(probe.events.last(), "Ok");
    EXPECT_EQ(readBytes(outside + "/keep.txt"), "keep");
    EXPECT_TRUE(QFileInfo(outside).isDir());
    EXPECT_FALSE(QFileInfo::exists(old) || QFileInfo(old).isSymLink());
    EXPECT_NE(config->tempDir(), old);
}

TEST_F(UpdateEngineTest, CleanUpOfASessionFolderPlantedAsALinkLeavesItsTargetAlone)
{
    // Someone replaced the recorded session folder with a link to the user's
    // documents: the clean-up of the old session must not empty them.
    const QString documents = m_Root.filePath("Documents");
    ASSERT_TRUE(writeBytes(documents + "/letter.txt", "precious"));
    ASSERT_TRUE(writeBytes(documents + "/photos/one.jpg", "precious too"));
    const QString old = m_Root.filePath("tmp/velmorine_temp_4");
    ASSERT_TRUE(QDir().mkpath(m_Root.filePath("tmp")));
    ASSERT_TRUE(QFile::link(documents, old));
    writeRecord(700, old);

    auto config = makeConfig(1);
    UpdateEngine engine(config.get());
    EngineProbe probe(&engine);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(readBytes(documents + "/letter.txt"), "precious");
    EXPECT_EQ(readBytes(documents + "/photos/one.jpg"), "precious too");
    EXPECT_NE(config->tempDir(), old);
}

TEST_F(UpdateEngineTest, RecordOfTheSameVersionIsContinued)
{
    const QString old = privateFolder("velmorine_temp_5");
    ASSERT_TRUE(writeBytes(old + "/vm3_client_macosx.ini", "kept"));
    const QString installDir = m_Root.filePath("elsewhere");
    ASSERT_TRUE(UpdateIniData::modify(kVersion, old, installDir, "client_macosx"));

    auto config = makeConfig(1);
    UpdateEngine engine(config.get());
    EngineProbe probe(&engine);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(probe.events, QStringList({"Previous update session for v. 815 found"}));
    EXPECT_EQ(config->tempDir(), old);
    EXPECT_EQ(config->installDir(), installDir);
    EXPECT_EQ(readBytes(old + "/vm3_client_macosx.ini"), "kept");
}

// A recorded folder another user could have made or could write (the shared
// temporary folder is recreated after a reboot, its names are free for all):
// nothing in it is used or removed; the update starts afresh in the area.
TEST_F(UpdateEngineTest, RecordedFolderThatIsNotPrivateIsNeitherContinuedNorEmptied)
{
    const QString ours = privateFolder("velmorine_temp_9");
    const struct {
        const char *what;
        QString dir;
        std::function<bool(const QString &)> make;
    } cases[] = {
        {"open to others", systemTemp() + "/velmorine_temp_0",
         [](const QString &dir) {
             return QDir().mkpath(dir) && ::chmod(QFile::encodeName(dir).constData(), 0777) == 0;
         }},
        {"a link to a private folder", systemTemp() + "/velmorine_temp_1",
         [&](const QString &dir) { return QFile::link(ours, dir); }},
        {"of another user", systemTemp() + "/velmorine_temp_2",
         [](const QString &dir) {
             return ::geteuid() == 0 && QDir().mkpath(dir) && ::chmod(QFile::encodeName(dir).constData(), 0700) == 0 &&
                    ::chown(QFile::encodeName(dir).constData(), 65534, 65534) == 0;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.make(c.dir)) {
            EXPECT_NE(::geteuid(), 0u) << "only the other user's folder needs root";
            continue;
        }
        ASSERT_TRUE(writeBytes(c.dir + "/vm3_client_macosx.ini", "planted"));
        for (int recorded : {kVersion, 700}) {
            const QString installDir = m_Root.filePath("Contents");
            ASSERT_TRUE(UpdateIniData::modify(recorded, c.dir, installDir, "client_macosx"));
            auto config = makeConfig(1);
            UpdateEngine engine(config.get());
            EngineProbe probe(&engine);
            ASSERT_TRUE(engine.initialize());
            EXPECT_EQ(probe.events,
                      QStringList{"Previous update folder " + c.dir + " is not private, starting afresh"});
            EXPECT_EQ(QFileInfo(config->tempDir()).absolutePath(), QDir(area()).absolutePath());
            EXPECT_TRUE(WorkingArea::isPrivateDirectory(config->tempDir()));
            EXPECT_EQ(readBytes(c.dir + "/vm3_client_macosx.ini"), "planted");
            EXPECT_EQ(config->installDir(), recorded == kVersion ? installDir : defaultInstallDir());
            QString dir;
            ASSERT_TRUE(UpdateIniData::get(nullptr, &dir, nullptr, nullptr));
            EXPECT_EQ(dir, config->tempDir());
            QDir(config->tempDir()).removeRecursively();
        }
    }
}

TEST_F(UpdateEngineTest, RecordWhoseDirectoryVanishedCountsAsNone)
{
    writeRecord(700, area() + "/velmorine_temp_gone");
    auto config = makeConfig(1);
    UpdateEngine engine(config.get());
    EngineProbe probe(&engine);
    ASSERT_TRUE(engine.initialize());
    EXPECT_TRUE(probe.events.isEmpty()) << probe.all().toStdString();
    EXPECT_EQ(config->tempDir(), area() + "/velmorine_temp_0");
    QString dir;
    ASSERT_TRUE(UpdateIniData::get(nullptr, &dir, nullptr, nullptr));
    EXPECT_EQ(dir, config->tempDir());
}

TEST_F(UpdateEngineTest, UnwritableStateFileFailsInitialisation)
{
    // A folder where update.ini belongs cannot be written, even by root.
    ASSERT_TRUE(QDir().mkpath(base() + "/update.ini"));
    auto config = makeConfig(1);
    UpdateEngine engine(config.get());
    EngineProbe probe(&engine);
    EXPECT_FALSE(engine.initialize());
    EXPECT_EQ(probe.errors, QStringList({"Failed to write update.ini. The updater does not seem to have the "
                                         "required write permissions."}));
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    EXPECT_FALSE(engine.isActive());
}

TEST_F(UpdateEngineTest, ProxyComesFromTheStateFile)
{
    struct Case {
        QString spec;
        QNetworkProxy::ProxyType type;
        QString host;
        quint16 port;
        bool fatal;
    };
    const QList<Case> cases{
        {"", QNetworkProxy::NoProxy, "", 0, false},
        {"http://proxy.example:8080", QNetworkProxy::HttpProxy, "proxy.example", 8080, false},
        {"http://proxy.example", QNetworkProxy::HttpProxy, "proxy.example", 3128, false},
        {"http://user:secret@proxy.example:81", QNetworkProxy::HttpProxy, "proxy.example", 81, false},
        {"http://[::1", QNetworkProxy::DefaultProxy, "", 0, true},
        // Scheme and path, no host: no proxy to talk to.
        {"proxy.example:8080", QNetworkProxy::DefaultProxy, "", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec.toStdString());
        writeUserSettings(c.spec);
        auto config = makeConfig(1);
        UpdateEngine engine(config.get());
        EngineProbe probe(&engine); // connected after construction, like the window
        QCoreApplication::processEvents();
        const QNetworkProxy proxy = engine.network()->proxy();
        EXPECT_EQ(proxy.type(), c.type);
        if (c.type == QNetworkProxy::HttpProxy) {
            EXPECT_EQ(proxy.hostName(), c.host);
            EXPECT_EQ(proxy.port(), c.port);
            EXPECT_TRUE(proxy.user().isEmpty());
            EXPECT_TRUE(proxy.password().isEmpty());
        }
        if (c.fatal)
            EXPECT_EQ(probe.fatalErrors, QStringList({"'" + c.spec + "' is an invalid proxy specification"}));
        else
            EXPECT_TRUE(probe.fatalErrors.isEmpty());
    }
}

TEST_F(UpdateEngineTest, OldFilesAreRemovedByTheirPrefixedNames)
{
    const QString dir = m_Root.filePath("old");
    const QStringList removed{"_old_update", "_old_libQtCore.so.4", "_old_libQt5Sql.so.5", "_old_libsqlite.so"};
    const QStringList kept{"update", "_old_other", "_old_libQtCore.so.5", "old_update"};
    for (const QString &name : removed + kept)
        ASSERT_TRUE(writeBytes(dir + "/" + name, "x"));
    UpdateEngine::removeOldFiles(dir);
    for (const QString &name : removed)
        EXPECT_FALSE(QFile::exists(dir + "/" + name)) << name.toStdString();
    for (const QString &name : kept)
        EXPECT_TRUE(QFile::exists(dir + "/" + name)) << name.toStdString();
    UpdateEngine::removeOldFiles(m_Root.filePath("missing")); // nothing to do, no harm
}

TEST_F(UpdateEngineTest, OldFrameworksAndTheirLinksAreRemoved)
{
    const QString frameworks = m_Root.filePath("Contents/Frameworks");
    ASSERT_TRUE(writeBytes(frameworks + "/QtCore.framework/Versions/4/QtCore", "x"));
    ASSERT_TRUE(writeBytes(frameworks + "/QtSql.framework", "a plain file of that name"));
    ASSERT_TRUE(writeBytes(frameworks + "/QtWebKit.framework/QtWebKit", "x"));
    ASSERT_TRUE(writeBytes(frameworks + "/libQt5Core.dylib", "x"));
    // A link to a folder elsewhere goes as a link; what it points to stays.
    const QString shared = m_Root.filePath("shared/QtGui.framework");
    ASSERT_TRUE(writeBytes(shared + "/QtGui", "shared"));
    ASSERT_TRUE(QFile::link(shared, frameworks + "/QtGui.framework"));

    const QString updateLinks = base() + "/update.app/Contents/Frameworks";
    const QString reporterLinks = base() + "/fault_reporter.app/Contents/Frameworks";
    ASSERT_TRUE(QDir().mkpath(updateLinks));
    ASSERT_TRUE(QFile::link(frameworks + "/QtCore.framework", updateLinks + "/QtCore.framework"));
    ASSERT_TRUE(QFile::link(frameworks + "/QtNetwork.framework", updateLinks + "/QtNetwork.framework"));
    ASSERT_TRUE(QFile::link(frameworks + "/libQt5Core.dylib", updateLinks + "/libQt5Core.dylib"));
    ASSERT_TRUE(writeBytes(reporterLinks + "/QtSql.framework/QtSql", "a real folder stays"));
    ASSERT_TRUE(QDir().mkpath(base() + "/addon_installer.app/Contents/Frameworks"));
    ASSERT_TRUE(QFile::link(frameworks + "/QtGui.framework",
                            base() + "/addon_installer.app/Contents/Frameworks/QtGui.framework"));

    UpdateEngine::removeQt4Files(base() + "/");

    for (const char *name : {"QtCore.framework", "QtGui.framework", "QtSql.framework"})
        EXPECT_FALSE(QFileInfo(frameworks + "/" + name).exists() || QFileInfo(frameworks + "/" + name).isSymLink())
            << name;
    EXPECT_TRUE(QFile::exists(frameworks + "/QtWebKit.framework/QtWebKit"));
    EXPECT_TRUE(QFile::exists(frameworks + "/libQt5Core.dylib"));
    EXPECT_EQ(readBytes(shared + "/QtGui"), "shared");
    EXPECT_FALSE(QFileInfo(updateLinks + "/QtCore.framework").isSymLink());
    EXPECT_FALSE(QFileInfo(updateLinks + "/QtNetwork.framework").isSymLink());
    EXPECT_TRUE(QFileInfo(updateLinks + "/libQt5Core.dylib").isSymLink());
    EXPECT_FALSE(QFileInfo(base() + "/addon_installer.app/Contents/Frameworks/QtGui.framework").isSymLink());
    EXPECT_EQ(readBytes(reporterLinks + "/QtSql.framework/QtSql"), "a real folder stays");
}

TEST_F(UpdateEngineTest, UpdaterStepStagesTheNewUpdaterAndKeepsItsTemporaryDirectory)
{
    const QString program = "SharedSupport/update.app/Contents/MacOS/update";
    const QByteArray newProgram = patternBytes(0, 5000, 3);
    ASSERT_TRUE(writeBytes(installed(program), "old updater"));
    const QByteArray container = plainContainer(newProgram);
    publishIni(0, "[update]\n" + (program + "._lzma2_=" + fileLine(container) + "::" + fileLine(newProgram) +
                                  "::" + program + "\n")
                                     .toLatin1());
    m_Server.route(remote("update/" + program + "._lzma2_"), HttpResponse::ok(container));
    writeUserSettings();

    auto config = makeConfig(0);
    UpdateEngine engine(config.get());
    EngineProbe probe(&engine);
    ASSERT_TRUE(engine.initialize());
    const QString tempDir = config->tempDir();
    engine.startUpdate();
    ASSERT_TRUE(probe.waitForEnd());
    ASSERT_EQ(engine.state(), UpdateEngine::FINISHED) << probe.all().toStdString();
    EXPECT_TRUE(
        inOrder(probe.events, {"Starting update process for updater", "Download / check product ini",
                               "Compiling download and replace list for updater", "Downloading files",
                               "Removed temporary update.ini", "Update successfully finished", "#zero", "#finished"}));
    EXPECT_FALSE(probe.events.contains("Remove temporary files..."));
    ASSERT_FALSE(probe.progress.isEmpty());
    EXPECT_NEAR(*std::max_element(probe.progress.begin(), probe.progress.end()), 1.15, 1e-9);

    // The installation is untouched; the new updater waits in the temporary
    // directory, whose record the second step finds there.
    EXPECT_EQ(readBytes(installed(program)), "old updater");
    EXPECT_EQ(readBytes(tempDir + "/" + program), newProgram);
    QSettings staged(tempDir + "/SharedSupport/update.ini", QSettings::IniFormat);
    EXPECT_EQ(staged.value("current/dir").toString(), tempDir);
    EXPECT_EQ(staged.value("current/type").toString(), "client_macosx");
    // Only the record leaves the installation's update.ini.
    EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
    QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
    EXPECT_TRUE(settings.value("Channel/beta").toBool());
}
