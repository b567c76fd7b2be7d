/*
 * Tests UpdateLog: the file name built from a start time, the per-line prefix, and the file the
 * running singleton writes. Because the singleton reads the temporary folder once per process, the
 * file tests start this binary again as a child with its own TMPDIR and VM3_LOG_CHILD set, running
 * one DISABLED_UpdateLogChild scenario, and then inspect the folder the child left behind. A
 * vm3_update_log marker in the temporary folder turns the log on, and the log goes to
 * velmorine-<euid>/velmorine_update_log below it. The parent checks whether a file was made, where
 * it was made, its permissions, and that lines from concurrent threads come out whole.
 */
#include "updatelog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <vector>

#include <unistd.h>

namespace {

// The log singleton reads the temporary folder once per process, so each
// scenario runs in a child process of this test binary with its own TMPDIR.
int runChildScenario(const QString &testName, const QString &tmpDir)
{
    // The child inherits this environment with TMPDIR replaced, which decides where its log
    // singleton looks.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tmpDir);
    env.insert("VM3_LOG_CHILD", "1");
    child.setProcessEnvironment(env);
    // The child runs only the named disabled scenario; its exit code is 0 when that scenario
    // passed.
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_UpdateLogChild." + testName});
    // A child still running after 120 seconds yields -1, which fails the parent's ASSERT_EQ with
    // 0.
    if (!child.waitForFinished(120000))
        return -1;
    return child.exitCode();
}

bool inChild()
{
    // Lets the scenarios skip themselves when the binary is run directly with disabled tests
    // included.
    return qEnvironmentVariableIsSet("VM3_LOG_CHILD");
}

// The log folder in the working area of this user below tmpDir.
QString logFolder(const QString &tmpDir)
{
    // The effective uid in the name gives each user a separate folder below the shared temporary
    // folder.
    return tmpDir + "/velmorine-" + QString::number(::geteuid()) + "/velmorine_update_log";
}

QStringList logFiles(const QString &tmpDir)
{
    return QDir(logFolder(tmpDir)).entryList(QDir::Files);
}

void touch(const QString &path)
{
    // Opening for writing creates an empty file, which is all a marker needs.
    QFile marker(path);
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
}

} // namespace

TEST(UpdateLog, FileNameFollowsStartTime)
{
    const QDateTime start(QDate(2016, 5, 4), QTime(13, 22, 10, 123));
    // The name has a precision of one second: 13:22:10.123 becomes 13_22_10, and the milliseconds
    // are dropped.
    EXPECT_EQ(UpdateLog::fileNameFor(start), "update__2016-05-04__13_22_10.log");
}

TEST(UpdateLog, LinePrefixHasTimeStampAndLevelMarker)
{
    const QDateTime when(QDate(2016, 5, 4), QTime(9, 2, 3, 45));
    const struct {
        QtMsgType type;
        const char *marker;
    } cases[] = {
        {QtDebugMsg, "\t|\tDebug\t|\t"},       {QtInfoMsg, "\t|\tInfo\t|\t"},   {QtWarningMsg, "\t|\tWarning\t|\t"},
        {QtCriticalMsg, "\t|\tCritical\t|\t"}, {QtFatalMsg, "\t|\tFatal\t|\t"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UpdateLog::linePrefix(c.type, when), QString("2016-05-04 09:02:03:045") + c.marker);
}

TEST(UpdateLog, NoMarkerCreatesNothing)
{
    QTemporaryDir tmp;
    // No vm3_update_log marker is made, so the child's messages must leave nothing named
    // velmorine* in the temporary folder.
    ASSERT_EQ(runChildScenario("WriteSomeMessages", tmp.path()), 0);
    EXPECT_EQ(QDir(tmp.path()).entryList({"velmorine*"}, QDir::AllEntries), QStringList());
}

TEST(UpdateLog, NamesPlantedInTheSharedFolderAreNeverWritten)
{
    // Anyone can make the marker and guess the log names to the second:
    // links at those names in a log folder of the shared folder, and a file
    // of the same name as the real log, must all stay as they are.
    QTemporaryDir tmp;
    QTemporaryDir victim;
    const QString precious = victim.path() + "/.profile";
    {
        QFile file(precious);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("export PATH\n");
    }
    // The marker sits in the shared temporary folder, where any user can make it.
    touch(tmp.path() + "/vm3_update_log");
    // The folder planted here is at the top of the shared folder, not inside the per-user
    // velmorine-<euid> area.
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/velmorine_update_log"));
    const QDateTime now = QDateTime::currentDateTime();
    // A link for each second from 5 before to 119 after now, 125 names in all, to cover the moment
    // the child opens its log.
    for (int second = -5; second < 120; ++second)
        ASSERT_TRUE(
            QFile::link(precious, tmp.path() + "/velmorine_update_log/" + UpdateLog::fileNameFor(now.addSecs(second))));

    ASSERT_EQ(runChildScenario("WriteOneMessage", tmp.path()), 0);

    QFile file(precious);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("export PATH\n"));
    const QStringList files = logFiles(tmp.path());
    // Exactly one log file ends up in the per-user folder, apart from everything that was planted.
    ASSERT_EQ(files.size(), 1);
    QFile log(logFolder(tmp.path()) + "/" + files.first());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("one message"));
    // The log must not be readable by group or others, nor writable by others.
    EXPECT_EQ(log.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
              QFileDevice::Permissions());
}

TEST(UpdateLog, ConcurrentWritersProduceWholeLines)
{
    QTemporaryDir tmp;
    // The marker turns the log on for the child.
    touch(tmp.path() + "/vm3_update_log");

    ASSERT_EQ(runChildScenario("HammerFromThreads", tmp.path()), 0);

    const QStringList files = logFiles(tmp.path());
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(QRegularExpression("^update__\\d{4}-\\d\\d-\\d\\d__\\d\\d_\\d\\d_\\d\\d\\.log$")
                    .match(files.first())
                    .hasMatch());

    QFile log(logFolder(tmp.path()) + "/" + files.first());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly | QIODevice::Text));
    // Splitting on newlines and skipping empty parts leaves one entry per written line.
    const QStringList lines = QString::fromLocal8Bit(log.readAll()).split('\n', Qt::SkipEmptyParts);

    const QRegularExpression whole("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\t\\|\t(Debug|Warning)\t\\|\t"
                                   "(thread \\d+ message \\d+ [x]{64}|second line)$");
    int messages = 0;
    for (const QString &line : lines) {
        // The second line of a two-line message is written without a prefix, so it cannot match
        // the whole-line pattern.
        if (line == "continued")
            continue;
        ASSERT_TRUE(whole.match(line).hasMatch()) << line.toStdString();
        ++messages;
    }
    // 4 threads x 500 messages, plus the one two-line message from the main thread.
    EXPECT_EQ(messages, 4 * 500 + 1);
    EXPECT_TRUE(lines.contains("continued")) << "a line break inside a message is written as is";
}

// --- child scenarios: disabled in normal runs, started by runChildScenario ---

TEST(DISABLED_UpdateLogChild, WriteSomeMessages)
{
    if (!inChild())
        GTEST_SKIP() << "runs as a child process";
    // The singleton is created before the handler goes in, so it has read the temporary folder
    // before any message arrives.
    UpdateLog *log = UpdateLog::instance();
    qInstallMessageHandler(updateLogMessageHandler);
    qDebug() << "hello";
    qWarning() << "careful";
    qInstallMessageHandler(nullptr);
    // Without the marker the log is neither enabled nor open, even after messages went through the
    // handler.
    EXPECT_FALSE(log->isEnabled());
    EXPECT_FALSE(log->isOpen());
}

TEST(DISABLED_UpdateLogChild, WriteOneMessage)
{
    if (!inChild())
        GTEST_SKIP() << "runs as a child process";
    UpdateLog *log = UpdateLog::instance();
    ASSERT_TRUE(log->isOpen());
    // QDir::tempPath() follows the TMPDIR the parent set, so the file must lie in that folder's
    // per-user log folder.
    EXPECT_TRUE(log->filePath().startsWith(logFolder(QDir::tempPath()))) << log->filePath().toStdString();
    log->write(QtDebugMsg, "one message");
    // Closes the file before the child exits and the parent reads it.
    log->close();
}

TEST(DISABLED_UpdateLogChild, HammerFromThreads)
{
    if (!inChild())
        GTEST_SKIP() << "runs as a child process";
    UpdateLog *log = UpdateLog::instance();
    ASSERT_TRUE(log->isOpen());
    qInstallMessageHandler(updateLogMessageHandler);

    // A 64-character payload makes each line long enough that interleaved writes would show as
    // broken lines.
    const QString payload(64, 'x');
    std::vector<QThread *> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(QThread::create([t, payload] {
            for (int i = 0; i < 500; ++i) {
                // Odd messages go out as Debug and even ones as Warning, so both levels interleave
                // in the file.
                if (i % 2)
                    qDebug().noquote() << QString("thread %1 message %2 %3").arg(t).arg(i).arg(payload);
                else
                    qWarning().noquote() << QString("thread %1 message %2 %3").arg(t).arg(i).arg(payload);
            }
        }));
    }
    for (QThread *th : threads)
        th->start();
    // Sent while the worker threads run, so this two-line message competes with theirs.
    qDebug().noquote() << "second line\ncontinued";
    for (QThread *th : threads) {
        // Each thread is joined before deletion, and all have finished before the handler is
        // removed.
        th->wait();
        delete th;
    }
    qInstallMessageHandler(nullptr);
    log->close();
}
