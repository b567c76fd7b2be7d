// The real updater, in its client step, killed (SIGKILL) at crash points
// spread over its whole run: the next start with the image server
// unreachable leaves the installation exactly version 1 or exactly version 2
// (content and mode of every file), and a further start with the server back
// completes the update.
//
// The updater kills itself at its N-th crash point (VM3_CRASH_AT, a hook of
// its test build, update_testbuild). The suite runs a spread of points; scripts/crash-run.sh runs
// every point, with more files (VM3_CRASH_ALL_POINTS, VM3_CRASH_EXTRA_FILES).
#include "packedfiles.h"
#include "replacementfixture.h"
#include "signalwait.h"
#include "signingtools.h"
#include "testhttpserver.h"
#include "testpaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace vm3test;

namespace {

constexpr int kVersion = 2;
using P = QFileDevice;
const QFileDevice::Permissions kMode600 = P::ReadOwner | P::WriteOwner | P::ReadUser | P::WriteUser;

QString fileLine(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex()) +
           "::" + QString::number(content.size());
}

struct InstalledFile {
    QString path;
    QByteArray content;
    QFileDevice::Permissions mode;
};

// Version 1 as installed and version 2 as published: a patched program, a
// packed library, a plain file, a new file in a new folder, a file and a
// folder deleted, a file that stays, and extra packed files for long runs.
class Product
{
public:
    explicit Product(int extraFiles)
    {
        const QByteArray oldProgram = sampleContent("program", "first", 3000);
        const QByteArray newProgram = sampleContent("program", "second", 3100);
        m_V1 = {{"MacOS/vm3client_mac", oldProgram, kMode755},
                {"Frameworks/libx.dylib", sampleContent("libx", "first"), kMode755},
                {"Resources/notes.txt", "first notes\n", kMode600},
                {"Resources/same.txt", "unchanged\n", kMode644},
                {"Resources/obsolete.txt", "obsolete\n", kMode644},
                {"Resources/olddir/a.txt", "a\n", kMode644},
                {"Resources/olddir/sub/b.txt", "b\n", kMode644}};
        m_V2 = {{"MacOS/vm3client_mac", newProgram, kMode755},
                {"Frameworks/libx.dylib", sampleContent("libx", "second"), kMode755},
                {"Resources/notes.txt", "second notes, longer\n", kMode600},
                {"Resources/same.txt", "unchanged\n", kMode644},
                {"Resources/added/new.txt", sampleContent("added", "second", 50), kMode644}};
        for (int i = 0; i < extraFiles; ++i) {
            const QString name = QString("Resources/extra/file%1.dat").arg(i);
            m_V1.push_back({name, sampleContent(name, "first", 30 + i), kMode644});
            m_V2.push_back({name, sampleContent(name, "second", 30 + i), kMode644});
        }

        QByteArray client = "[client]\n";
        for (const InstalledFile &file : m_V2) {
            if (file.path == "Resources/same.txt")
                continue;
            if (file.path == "Resources/notes.txt") {
                client += file.path.toUtf8() + "=" + fileLine(file.content).toUtf8() + "\n";
                m_Served[file.path] = file.content;
                continue;
            }
            const QByteArray container = plainContainer(file.content);
            const QString key = file.path + "._lzma2_";
            client += key.toUtf8() + "=" +
                      (fileLine(container) + "::" + fileLine(file.content) + "::" + file.path).toUtf8() + "\n";
            m_Served[key] = container;
        }
        const QByteArray patch = ensemblePatch(oldProgram, newProgram);
        client += "MacOS/vm3client_mac.patch_patch_=" +
                  (fileLine(patch) + "::" + fileLine(oldProgram) + "::MacOS/vm3client_mac").toUtf8() + "\n";
        m_Served["MacOS/vm3client_mac.patch_patch_"] = patch;
        m_Ini = client + "[delete]\nResources/obsolete.txt=1\nResources/olddir=2\n";
    }

    // Writes version 1 (or 2) into dir.
    void install(const QString &dir, int version = 1) const
    {
        for (const InstalledFile &file : version == 1 ? m_V1 : m_V2) {
            ASSERT_TRUE(writeBytes(dir + "/" + file.path, file.content));
            ASSERT_TRUE(QFile::setPermissions(dir + "/" + file.path, file.mode));
        }
    }

    void serve(TestHttpServer &server, const QString &scratch) const
    {
        for (auto it = m_Served.cbegin(); it != m_Served.cend(); ++it)
            server.route(remote("client/" + it.key()), HttpResponse::ok(it.value()));
        const QString ini = scratch + "/published.ini";
        ASSERT_TRUE(writeBytes(ini, m_Ini));
        ASSERT_TRUE(signWithDemoKey(ini));
        server.route(remote("vm3_client_macosx.ini.sig"), HttpResponse::ok(readBytes(ini + ".sig")));
        server.route(remote("vm3_client_macosx.ini._lzma2_"), HttpResponse::ok(plainContainer(m_Ini)));
    }

    static QString remote(const QString &path) { return "/images/" + QString::number(kVersion) + "/" + path; }

private:
    std::vector<InstalledFile> m_V1;
    std::vector<InstalledFile> m_V2;
    QMap<QString, QByteArray> m_Served;
    QByteArray m_Ini;
};

// The tree of an installation, without the updater's own bundle and state
// file (update.ini belongs to the updater, not to a version of the client).
TreeState clientTree(const QString &dir)
{
    return treeState(dir, "SharedSupport");
}

// Where the points of one run lie.
struct UpdaterRun {
    bool crashed = false;
    int exitCode = -1;
    QString log;
};

class CrashRecoveryTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_Root = new QTemporaryDir;
        s_Product = new Product(qEnvironmentVariableIntValue("VM3_CRASH_EXTRA_FILES"));
        const QString updater = binaryDir() + "/src/update_testbuild";
        s_Updater = s_Root->filePath("update");
        ASSERT_TRUE(QFile::copy(updater, s_Updater)) << updater.toStdString();
        // Version 1 and 2 as trees, taken from installations of their own.
        const QString one = s_Root->filePath("v1");
        s_Product->install(one);
        s_V1 = new TreeState(clientTree(one));
        const QString two = s_Root->filePath("v2");
        s_Product->install(two, 2);
        s_V2 = new TreeState(clientTree(two));
    }

    static void TearDownTestSuite()
    {
        delete s_V1;
        delete s_V2;
        delete s_Product;
        delete s_Root;
    }

    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        ASSERT_TRUE(m_Server.listen());
        s_Product->serve(m_Server, m_Dir.path());
    }

    QString installDir() const { return m_Dir.filePath("Velmorine.app/Contents"); }
    QString stagedBase() const { return m_Dir.filePath("staged"); }

    // A fresh version 1 installation with its installed updater, and the
    // staged updater of the second step with its update record.
    void prepare()
    {
        QDir(m_Dir.filePath("Velmorine.app")).removeRecursively();
        QDir(stagedBase()).removeRecursively();
        QDir(m_Dir.filePath("work")).removeRecursively();
        QDir(m_Dir.filePath("sys")).removeRecursively();
        s_Product->install(installDir());
        for (const QString &bin : {installDir() + "/SharedSupport/update.app/Contents/MacOS/update",
                                   stagedBase() + "/update.app/Contents/MacOS/update"}) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(bin).path()));
            // A hard link: the updater finds its installation from where it was started.
            ASSERT_TRUE(::link(QFile::encodeName(s_Updater).constData(), QFile::encodeName(bin).constData()) == 0 ||
                        QFile::copy(s_Updater, bin));
        }
        ASSERT_TRUE(QDir().mkpath(m_Dir.filePath("work/update")));
        // As the first step made it: private, or the second step starts afresh.
        ASSERT_TRUE(QFile::setPermissions(m_Dir.filePath("work/update"),
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QSettings record(stagedBase() + "/update.ini", QSettings::IniFormat);
        record.setValue("current/version", kVersion);
        record.setValue("current/dir", m_Dir.filePath("work/update"));
        record.setValue("current/vm3dir", installDir() + "/");
        record.setValue("current/type", "client_macosx");
        record.sync();
        ASSERT_EQ(clientTree(installDir()), *s_V1);
    }

    // Runs an updater; a run that ends in the window's error box is ended
    // once the log shows the update concluded.
    UpdaterRun runUpdater(const QString &name, bool staged, bool serverUp, int crashAt = 0)
    {
        UpdaterRun run;
        const QString sys = m_Dir.filePath("sys/" + name);
        const QString config = m_Dir.filePath("config/" + name);
        EXPECT_TRUE(QDir().mkpath(sys) && QDir().mkpath(config));
        EXPECT_TRUE(writeBytes(sys + "/vm3_update_log", ""));
        QSettings channel(config + "/update.ini", QSettings::IniFormat);
        channel.setValue("Channel/alpha", serverUp ? m_Server.baseUrl() + "/images/" : unreachableUrl());
        channel.setValue("Channel/alphaRevno", kVersion);
        channel.sync();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", sys);
        env.insert("HOME", sys);
        env.insert("VM3_CONFIG_DIR", config);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VM3_START_DELAY_MS", "0");
        env.insert("VM3_CRASH_AT", QString::number(crashAt));
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QString program = staged ? stagedBase() + "/update.app/Contents/MacOS/update"
                                       : installDir() + "/SharedSupport/update.app/Contents/MacOS/update";
        const QStringList arguments = staged ? QStringList{"--clientupdate", "client_macosx", "2"}
                                             : QStringList{"update_macosx", "2"};
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForStarted());
        const auto readLog = [&] {
            QString text;
            const QString logs = sys + "/velmorine-" + QString::number(::geteuid()) + "/velmorine_update_log";
            for (const QFileInfo &log : QDir(logs).entryInfoList(QDir::Files))
                text += QString::fromLocal8Bit(readBytes(log.filePath()));
            return text;
        };
        // A finished update repairs the client's links and a second later
        // starts the client or the next step; a failed one shows its error box
        // until closed. Killed earlier, a run could lose the link repair.
        const bool ended = waitUntil(
            [&] {
                if (process.state() == QProcess::NotRunning)
                    return true;
                const QString log = readLog();
                return log.contains("onUpdateCanceled") ||
                       (log.contains("onUpdateFinished") &&
                        (log.contains("startVm3Client") || log.contains("onStartNewUpdater")));
            },
            3 * kGenerousWaitMs);
        EXPECT_TRUE(ended) << name.toStdString() << " did not conclude";
        run.log = readLog();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
            run.exitCode = run.log.contains("onUpdateFinished") ? 0 : -2;
        } else {
            run.crashed = process.exitStatus() == QProcess::CrashExit;
            run.exitCode = process.exitCode();
        }
        run.log = readLog();
        return run;
    }

    static QString unreachableUrl()
    {
        // A port that was free a moment ago: nothing answers there.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        const quint16 port = probe.serverPort();
        probe.close();
        return QString("http://127.0.0.1:%1/images/").arg(port);
    }

    static int countPoints(const QString &log) { return log.count("crash point"); }

    // One crash point: kill, recover with the server away (by the staged or
    // the installed updater), then complete.
    void crashAndRecover(int point, bool installedRecovers)
    {
        SCOPED_TRACE("crash point " + std::to_string(point));
        prepare();
        const UpdaterRun crash = runUpdater("crash", true, true, point);
        ASSERT_TRUE(crash.crashed) << "the updater did not reach point " << point;

        runUpdater("down", !installedRecovers, false);
        const TreeState after = clientTree(installDir());
        const bool isV1 = after == *s_V1;
        const bool isV2 = after == *s_V2;
        EXPECT_TRUE(isV1 || isV2) << "a mix after point " << point << ":\n" << describe(after);
        ++(isV2 ? m_EndedV2 : m_EndedV1);

        const UpdaterRun complete = runUpdater("up", true, true);
        EXPECT_EQ(complete.exitCode, 0) << complete.log.right(3000).toStdString();
        EXPECT_EQ(clientTree(installDir()), *s_V2) << describe(clientTree(installDir()));
    }

    static QTemporaryDir *s_Root;
    static Product *s_Product;
    static QString s_Updater;
    static TreeState *s_V1;
    static TreeState *s_V2;

    QTemporaryDir m_Dir;
    TestHttpServer m_Server;
    int m_EndedV1 = 0;
    int m_EndedV2 = 0;
};

QTemporaryDir *CrashRecoveryTest::s_Root = nullptr;
Product *CrashRecoveryTest::s_Product = nullptr;
QString CrashRecoveryTest::s_Updater;
TreeState *CrashRecoveryTest::s_V1 = nullptr;
TreeState *CrashRecoveryTest::s_V2 = nullptr;

} // namespace

TEST_F(CrashRecoveryTest, AnUninterruptedRunInstallsVersionTwoAndLeavesNothingBehind)
{
    prepare();
    const UpdaterRun run = runUpdater("whole", true, true);
    EXPECT_EQ(run.exitCode, 0) << run.log.right(3000).toStdString();
    EXPECT_EQ(clientTree(installDir()), *s_V2) << describe(clientTree(installDir())) << run.log.toStdString();
    const int points = countPoints(run.log);
    EXPECT_TRUE(points == 0 || points > 20) << "crash points spread over the run: " << points;
}

// Kills at points spread evenly over the whole run (every point with
// VM3_CRASH_ALL_POINTS set), in shards that run side by side; the next start
// alternates between the staged updater and the installed one, as the
// client would start it.
class CrashPointsTest : public CrashRecoveryTest, public ::testing::WithParamInterface<int>
{};

constexpr int kShards = 4;
#if defined(__SANITIZE_ADDRESS__)
// Each point is a whole kill-and-recover of a sanitized updater; the normal
// run covers the finer spread.
constexpr int kPointsInSuite = 8;
#else
constexpr int kPointsInSuite = 24;
#endif

TEST_P(CrashPointsTest, AKillAtAnyPointLeavesVersionOneOrTwoAndTheNextRunCompletes)
{
    prepare();
    const int total = countPoints(runUpdater("count", true, true).log);
    if (total == 0)
        GTEST_SKIP() << "the test build of the updater has no crash points";
    const bool all = qEnvironmentVariableIsSet("VM3_CRASH_ALL_POINTS");
    const int wanted = all ? total : qMin(total, kPointsInSuite);
    int run = 0;
    for (int i = GetParam(); i < wanted; i += kShards, ++run) {
        const int point = all ? i + 1 : 1 + int(qint64(i) * (total - 1) / qMax(1, wanted - 1));
        crashAndRecover(point, (i / kShards) % 2 == 1);
        if (HasFatalFailure())
            return;
    }
    std::printf("crash points: %d of %d run in this shard; recovered to version 1: %d, to version 2: %d\n", run, total,
                m_EndedV1, m_EndedV2);
    std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Shards, CrashPointsTest, ::testing::Range(0, kShards));
