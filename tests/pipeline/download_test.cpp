// Downloads against the fault-injecting loopback server: streaming with
// progress, status handling, restarts, stalls (polled from the test), cut-off
// bodies, the size bound, content checks, resuming, cancellation and the abort
// of parallel transfers.
#include "configuration.h"
#include "crypto.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "downloadtaskspecification.h"
#include "logcapture.h"
#include "retrybackoff.h"
#include "sha512.h"
#include "signalwait.h"
#include "signingtools.h"
#include "taskprobe.h"
#include "testconfiguration.h"
#include "testhttpserver.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>

using namespace vm3test;

namespace {

// The same number goes into the configuration built in SetUp, into every DownloadTaskSpecification
// made by download() and into serverPath, so the path a task requests is the path a test
// registered; changing it in one place only would leave every route unanswered.
constexpr qint32 kVersion = 4711;

// A download whose manager hands out no reply at all.
class NoReplyDownload : public DownloadTaskSpecification
{
public:
    using DownloadTaskSpecification::DownloadTaskSpecification;

protected:
    // Handing back no reply lets a test reach the task's handling of a missing reply without any
    // network traffic; the test expects the error "Download failed to initialize" and no file
    // under the destination name.
    QNetworkReply *sendRequest(const QNetworkRequest &) override { return nullptr; }
};

// Each test gets its own temporary folder as download target, a loopback server already listening
// and a configuration whose base URL points at that server. Tasks are created with new and handed
// m_Owner; the tests never delete them themselves.
class DownloadTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite, not before each test, so the crypto setup
    // happens a single time for all of them.
    static void SetUpTestSuite() { initCrypto(); }

    // A fatal assertion here ends the test before its body, so no body runs with an invalid
    // temporary folder or a server that got no port. The temporary path is passed for both folder
    // arguments, and the base URL ends in "/updater-images/client/", the prefix serverPath
    // repeats.
    void SetUp() override
    {
        ASSERT_TRUE(m_Temp.isValid());
        ASSERT_TRUE(m_Server.listen());
        m_Config = makeConfiguration(1, kVersion, m_Temp.path(), m_Temp.path(),
                                     m_Server.baseUrl() + "/updater-images/client/");
    }

    // Gives the path as the server sees it: the fixed prefix, the version and the remote path, so
    // "f" becomes "/updater-images/client/4711/f". Routes must be registered in this form for a
    // task's request to find them.
    static QString serverPath(const QString &remotePath)
    {
        return "/updater-images/client/" + QString::number(kVersion) + "/" + remotePath;
    }
    // A name with slashes such as "lib/a.dylib" points into a sub-folder of the temporary folder,
    // which must exist or be created by the task under test.
    QString local(const QString &name) const { return m_Temp.path() + "/" + name; }
    // Where an unfinished transfer lives until it completes; tests check it to tell a kept partial
    // file (cancel, pause, stall) from one that was removed (failure after every attempt,
    // success).
    QString partial(const QString &name) const { return local(name) + DownloadTaskSpecification::kPartialSuffix; }

    // When localName is empty the remote path doubles as the local name, so "client/x" lands in
    // temp/client/x. An expectedSize of -1 is how the tests ask for a download of unknown size.
    // The weight is 0.5, which is why finished downloads end with a progress of 0.5.
    DownloadTaskSpecification *download(const QString &remotePath, qint64 expectedSize = -1,
                                        const QString &localName = QString())
    {
        return new DownloadTaskSpecification(&m_Network, remotePath, kVersion,
                                             local(localName.isEmpty() ? remotePath : localName), expectedSize,
                                             &m_Owner, 0.5);
    }

    // Emits n polls like the engine's one-second timer; returns the last downloading flag.
    static bool poll(TaskSpecification *task, int n)
    {
        // Each round reads the progress first and then asks for stalled transfers to be restarted,
        // the order the tests treat as one timer tick; the returned flag is the one read in the
        // last round, before that round's restart call.
        bool downloading = false;
        for (int i = 0; i < n; ++i) {
            quint64 done = 0, total = 0, speed = 0;
            // Cleared every round so a call that leaves the flag untouched reads as not
            // downloading instead of carrying over the previous round's value.
            downloading = false;
            task->getDownloadProgress(done, total, speed, downloading);
            task->restartStalledDownloads();
        }
        return downloading;
    }

    // Removed with its contents when the fixture is destroyed, as QTemporaryDir removes
    // automatically by default; every local and partial path points inside it.
    QTemporaryDir m_Temp;
    TestHttpServer m_Server;
    QNetworkAccessManager m_Network;
    // Built in SetUp, after the server listens, because its base URL needs the server's port.
    std::unique_ptr<Configuration> m_Config;
    // Declared last, so it is destroyed first, before the network manager, the server and the
    // temporary folder that the tasks handed it refer to.
    QObject m_Owner;
};

// The notice of the attempt that follows a failed one; every pause of these
// tests is shown as 1 s (the test build shrinks pauses to milliseconds).
QString retryNotice(const QString &remote, int nextAttempt)
{
    // With remote "f" and nextAttempt 2 this is "Retrying f in 1 s (attempt 2 of 5)"; the fixed
    // count of 5 matches the five attempts every download test expects.
    return QString("Retrying %1 in 1 s (attempt %2 of 5)").arg(remote).arg(nextAttempt);
}

// The messages of the first `n` attempts failing with `reason`: each but the
// fifth is followed by the notice of the next attempt.
QStringList failedAttempts(const QString &remote, const QString &reason, int n)
{
    // For n = 5 the list holds nine entries: the reason, the notice for attempt 2, the reason, the
    // notice for attempt 3, and so on up to the notice for attempt 5 and the fifth reason. For n =
    // 2 it holds four: two reasons, each followed by a notice.
    QStringList list;
    for (int attempt = 1; attempt <= n; ++attempt) {
        list << reason;
        // The fifth attempt is the last, so its failure announces no further attempt; a list built
        // for fewer than five attempts therefore always ends with a notice.
        if (attempt < 5)
            list << retryNotice(remote, attempt + 1);
    }
    return list;
}

// Limits the size of files this process may write, for the life of the object.
class FileSizeLimit
{
public:
    // Saves the current limit before changing it so the destructor can put it back. Only the soft
    // limit is lowered; a request above the hard limit makes setrlimit fail and leaves active()
    // false, which tests assert before relying on the limit.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_Saved);
        m_SavedHandler = std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead
        // Starting from the saved values keeps rlim_max as it was, since a process without
        // privilege cannot raise a hard limit again once lowered.
        rlimit limit = m_Saved;
        limit.rlim_cur = bytes;
        m_Active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        // The limit is restored before the handler, so the saved SIGXFSZ handler never comes back
        // while the lowered limit still applies.
        setrlimit(RLIMIT_FSIZE, &m_Saved);
        std::signal(SIGXFSZ, m_SavedHandler);
    }
    bool active() const { return m_Active; }

private:
    rlimit m_Saved{};
    void (*m_SavedHandler)(int) = nullptr;
    bool m_Active = false;
};

} // namespace

// A single request whose body is streamed to the destination file; the task announces start and
// finish as messages, reports no error, and its progress rises to the weight. The two reads at the
// end show that speed counts the bytes received since the previous read.
TEST_F(DownloadTest, StreamsTheBodyIntoTheFileWithProgressAndReportsIt)
{
    const QByteArray body = patternBytes(0, 300000, 7);
    m_Server.route(serverPath("client/Velmorine.dylib._lzma2_"), HttpResponse::ok(body));
    auto *task = download("client/Velmorine.dylib._lzma2_", body.size(), "Velmorine.dylib._lzma2_");
    // The probe collects the task's messages, errors and progress values and counts cancels; its
    // run() gives the state the task ended in.
    TaskProbe probe(task);

    ASSERT_EQ(probe.run(), TaskSpecification::TASK_FINISHED) << probe.messages.join('\n').toStdString();
    EXPECT_EQ(readBytes(local("Velmorine.dylib._lzma2_")), body);
    EXPECT_EQ(probe.messages, QStringList({"Downloading client/Velmorine.dylib._lzma2_",
                                           "Downloading client/Velmorine.dylib._lzma2_ finished"}));
    EXPECT_TRUE(probe.errors.isEmpty());
    // Progress is the received fraction times the weight, never decreasing, ending at the weight.
    ASSERT_GE(probe.progress.size(), 3);
    for (int i = 1; i < probe.progress.size(); ++i)
        EXPECT_LE(probe.progress[i - 1], probe.progress[i]);
    // 0.5 is the weight download() gives every task it makes.
    EXPECT_DOUBLE_EQ(probe.progress.last(), 0.5);
    EXPECT_EQ(m_Server.requestCount(serverPath("client/Velmorine.dylib._lzma2_")), 1);

    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    task->getDownloadProgress(done, total, speed, downloading);
    EXPECT_EQ(done, quint64(body.size()));
    EXPECT_EQ(total, quint64(body.size()));
    EXPECT_EQ(speed, quint64(body.size())); // all of it since the (never made) previous poll
    EXPECT_FALSE(downloading);
    // Read again straight away: no bytes arrived in between, so the speed is 0, showing that each
    // read resets the base the next speed is measured from.
    task->getDownloadProgress(done, total, speed, downloading);
    EXPECT_EQ(speed, 0u);
}

// A given size is reported as the total; with -1 the size the server announces is used. Cases: -1
// reports the body's 200000, 250000 reports 250000 though 200000 bytes arrive, and an empty body
// with size 0 reports 0.
TEST_F(DownloadTest, SizeAnnouncedByServerIsUsedOnlyWhenNoneWasGiven)
{
    const QByteArray body = patternBytes(0, 200000, 3);
    m_Server.route(serverPath("f"), HttpResponse::ok(body));
    m_Server.route(serverPath("empty"), HttpResponse::ok(QByteArray()));
    struct Case {
        const char *remote;
        qint64 given;
        quint64 reportedTotal;
    };
    // The case with a given size of 250000 and a body of 200000 still ends TASK_FINISHED, so a
    // body shorter than the given size is accepted here.
    for (const Case c : {Case{"f", -1, 200000}, Case{"f", 250000, 250000}, Case{"empty", 0, 0}}) {
        // Traced by the given size because the first two cases share the remote name "f".
        SCOPED_TRACE(c.given);
        auto *task = download(c.remote, c.given);
        TaskProbe probe(task);
        ASSERT_EQ(probe.run(), TaskSpecification::TASK_FINISHED);
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        task->getDownloadProgress(done, total, speed, downloading);
        // done is compared with what reached the disk rather than a constant, so it must match the
        // file's real length in each case.
        EXPECT_EQ(done, quint64(readBytes(local(c.remote)).size()));
        EXPECT_EQ(total, c.reportedTotal);
        if (c.given == 0) { // no fraction before the end without a size
            EXPECT_EQ(probe.progress, QVector<qreal>{0.5});
        }
    }
}

// The server sends the first 50000 of 200000 bytes and then stays silent, holding the transfer
// mid-body while the test inspects and cancels it.
TEST_F(DownloadTest, CancelMidTransferKeepsThePartialFileButNothingUnderTheFinalName)
{
    m_Server.route(serverPath("f"), HttpResponse::stallAfter(patternBytes(0, 200000), 50000));
    auto *task = download("f", 200000);
    TaskProbe probe(task);
    // execute starts the transfer without waiting for its end, unlike probe.run(), so the test can
    // act while the server is silent.
    task->execute();
    ASSERT_TRUE(waitUntil([&] { return task->bytesReceived() == 50000; }));
    // Progress is the weight times the fraction received: 0.5 × 50000 / 200000 = 0.125.
    EXPECT_DOUBLE_EQ(probe.progress.last(), 0.5 * 50000 / 200000);
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    task->getDownloadProgress(done, total, speed, downloading);
    EXPECT_EQ(done, 50000u);
    EXPECT_EQ(total, 200000u);
    EXPECT_TRUE(downloading);
    // Until the transfer completes nothing exists under the destination name; the bytes so far are
    // only in the partial file.
    EXPECT_FALSE(QFile::exists(local("f")));
    task->cancel();
    // Cancel takes effect within the call: the state is already TASK_CANCELED when it returns,
    // with no event loop turn in between.
    EXPECT_EQ(task->state(), TaskSpecification::TASK_CANCELED);
    EXPECT_EQ(probe.m_Canceled, 1);
    EXPECT_FALSE(QFile::exists(local("f")));
    EXPECT_EQ(readBytes(partial("f")), patternBytes(0, 50000)) << "kept for the next run to resume";
}

// Four ways a body can exceed what is allowed; each case expects five attempts ending with the
// "larger than" reason, no file under either name afterwards, and progress never above the weight.
// The first three use the signed size 100000 as the bound; the last has no size, so its bound is
// kUnknownSizeLimit.
TEST_F(DownloadTest, BodyLargerThanAllowedEndsEveryAttemptAtOnceAndNeverFillsTheDisk)
{
    constexpr qint64 kUnknown = -1;
    const qint64 unknownLimit = DownloadTaskSpecification::kUnknownSizeLimit;
    struct Case {
        const char *what;
        HttpResponse response;
        qint64 expectedSize;
        qint64 limit;
    };
    const Case cases[] = {
        {"endless body", HttpResponse::pattern(qint64(1) << 40).withoutContentLength(), 100000, 100000},
        {"body longer than the signed size", HttpResponse::pattern(100001).withoutContentLength(), 100000, 100000},
        {"oversized announced length", HttpResponse::pattern(qint64(1) << 40), 100000, 100000},
        {"unknown size, announced length above the limit", HttpResponse::pattern(unknownLimit + 1), kUnknown,
         unknownLimit},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The offset of the case in the array gives each case its own remote path, big0 to big3,
        // so routes and request counts of different cases do not mix.
        const QString remote = QString("big%1").arg(&c - cases);
        m_Server.route(serverPath(remote), c.response);
        auto *task = download(remote, c.expectedSize);
        TaskProbe probe(task);
        {
            // A write past the limit would fail with its own reason instead.
            FileSizeLimit limit(rlim_t(c.limit));
            // Without an active limit the case could not show that the task stops itself before
            // its own bound, so the test stops here instead of passing for the wrong reason.
            ASSERT_TRUE(limit.active());
            ASSERT_EQ(probe.run(), TaskSpecification::TASK_FAILED);
        }
        // For the first case this reads "big0 is larger than the 100000 bytes expected"; the
        // number is the bound of the case, the signed size or kUnknownSizeLimit.
        const QString tooLarge = QString("%1 is larger than the %2 bytes expected").arg(remote).arg(c.limit);
        EXPECT_EQ(probe.messages, QStringList{"Downloading " + remote} + failedAttempts(remote, tooLarge, 5) +
                                      QStringList{"Unable to download " + remote});
        EXPECT_FALSE(QFile::exists(local(remote)));
        // Unlike a cancel, a failure after every attempt leaves no partial file either, so the
        // oversized bytes are not kept for a later resume.
        EXPECT_FALSE(QFile::exists(partial(remote)));
        for (qreal p : probe.progress)
            EXPECT_LE(p, 0.5);
    }
    // An announced length above the limit ends the attempt before the body.
    EXPECT_LT(m_Server.bodyBytesSent(serverPath("big3")), unknownLimit);
}

// Each status other than 200 ends an attempt with "<remote> returned <status>": a 404, a 302 whose
// target is not requested, a 206 to a request without a range, and a 401. Each gets one attempt
// and four restarts, then the task fails without reporting an error.
TEST_F(DownloadTest, StatusOtherThan200FailsEveryAttemptAndLeavesNoFile)
{
    struct Case {
        const char *what;
        HttpResponse response;
        int status;
    };
    const Case cases[] = {
        {"not found", HttpResponse::withStatus(404, "missing"), 404},
        {"redirect is not followed", HttpResponse::redirect("/elsewhere"), 302},
        {"partial content is not accepted", HttpResponse::withStatus(206, "abc"), 206},
        {"authentication required", HttpResponse::withStatus(401, "who?"), 401},
    };
    // The redirect target is routed so that, were the redirect followed, it would be answered and
    // counted; the count of 0 below then shows it was not followed.
    m_Server.route("/elsewhere", HttpResponse::ok("redirected"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The status goes into the remote path, such as "sec404/file.bin", so cases do not share
        // routes, while all of them save under the local name "file.bin".
        const QString remote = QString("sec%1/file.bin").arg(c.status);
        m_Server.route(serverPath(remote), c.response);
        auto *task = download(remote, -1, "file.bin");
        TaskProbe probe(task);
        ASSERT_EQ(probe.run(), TaskSpecification::TASK_FAILED);
        const QString returned = QString("%1 returned %2").arg(remote).arg(c.status);
        EXPECT_EQ(probe.messages, QStringList{"Downloading " + remote} + failedAttempts(remote, returned, 5) +
                                      QStringList{"Unable to download " + remote});
        EXPECT_EQ(m_Server.requestCount(serverPath(remote)), 5) << "one attempt and four restarts";
        EXPECT_EQ(m_Server.requestCount("/elsewhere"), 0);
        // Four retries for five requests: the first attempt is not counted as a retry.
        EXPECT_EQ(task->retries(), 4);
        EXPECT_FALSE(QFile::exists(local("file.bin")));
        EXPECT_TRUE(probe.errors.isEmpty());
        // Although the task failed rather than being cancelled, the probe's cancel count is
        // expected to be 1.
        EXPECT_EQ(probe.m_Canceled, 1);
    }
}

// Four answers in order: a 500, a body cut off after 40000 bytes, a 404 and the whole body. The
// task needs three restarts and ends with exactly the routed body on disk and no partial file.
TEST_F(DownloadTest, FailedAttemptsAreRestartedFromScratchUntilOneSucceeds)
{
    const QByteArray body = patternBytes(0, 100000, 9);
    m_Server.routeSequence(serverPath("f"), {HttpResponse::withStatus(500, "oops"), HttpResponse::cutOff(body, 40000),
                                             HttpResponse::withStatus(404), HttpResponse::ok(body)});
    auto *task = download("f", body.size());
    TaskProbe probe(task);
    ASSERT_EQ(probe.run(), TaskSpecification::TASK_FINISHED) << probe.messages.join('\n').toStdString();
    // The attempts after the cut ask for the rest; this server answers with the
    // whole body, which replaces what the cut attempt left.
    EXPECT_EQ(readBytes(local("f")), body);
    EXPECT_FALSE(QFile::exists(partial("f")));
    const QList<HttpRequest> requests = m_Server.requests();
    ASSERT_EQ(requests.size(), 4);
    // The 40000 bytes kept from the cut attempt make both later requests ask from byte 40000; the
    // 404 in between does not discard them.
    EXPECT_EQ(requests[2].headers.value("range"), "bytes=40000-");
    EXPECT_EQ(requests[3].headers.value("range"), "bytes=40000-");
    EXPECT_EQ(task->retries(), 3);
    // Eight messages: the start, three failures each followed by a retry notice, and the finish.
    ASSERT_EQ(probe.messages.size(), 8);
    EXPECT_EQ(probe.messages[1], "f returned 500");
    EXPECT_EQ(probe.messages[2], retryNotice("f", 2));
    EXPECT_FALSE(probe.messages[3].isEmpty()); // the reply's own error text for the cut-off body
    EXPECT_FALSE(probe.messages[3].contains("returned"));
    EXPECT_EQ(probe.messages[4], retryNotice("f", 3));
    EXPECT_EQ(probe.messages[5], "f returned 404");
    EXPECT_EQ(probe.messages[6], retryNotice("f", 4));
    EXPECT_EQ(probe.messages[7], "Downloading f finished");
    // A failed attempt takes the progress back to 0 before the next one.
    EXPECT_TRUE(probe.progress.contains(0.0));
}

// Every answer is cut at 30000 of 100000 bytes. Eleven messages: the start, five failure reasons,
// four retry notices and the final "Unable to download f".
TEST_F(DownloadTest, BodyCutOffEveryTimeFailsAfterFiveAttempts)
{
    m_Server.route(serverPath("f"), HttpResponse::cutOff(patternBytes(0, 100000), 30000));
    auto *task = download("f", 100000);
    TaskProbe probe(task);
    ASSERT_EQ(probe.run(), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(probe.messages.last(), "Unable to download f");
    EXPECT_EQ(probe.messages.size(), 1 + 5 + 4 + 1);
    EXPECT_FALSE(QFile::exists(local("f")));
}

// The server never answers. For each of five attempts the test waits until that attempt's request
// has arrived, then polls: fifteen polls keep the task downloading, the sixteenth times the
// attempt out. After the fifth time-out the task has failed.
TEST_F(DownloadTest, StallTimesOutOnTheSixteenthPollWithoutDataAndFailsAfterFiveAttempts)
{
    m_Server.route(serverPath("f"), HttpResponse::stall());
    auto *task = download("f", 1000);
    TaskProbe probe(task);
    task->execute();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        // Waiting for the attempt's request before polling makes the polls count against that
        // attempt and not against the pause before it.
        ASSERT_TRUE(waitUntil([&] { return m_Server.requestCount(serverPath("f")) >= attempt; }));
        EXPECT_TRUE(poll(task, 15)) << "15 polls without data are tolerated";
        EXPECT_EQ(probe.messages.count("file f timed out"), attempt - 1);
        EXPECT_EQ(task->state(), TaskSpecification::TASK_RUNNING);
        // During a stalled attempt the partial file exists though no byte has arrived.
        EXPECT_TRUE(QFile::exists(partial("f")));
        EXPECT_FALSE(poll(task, 1)) << "the 16th ends the attempt";
        EXPECT_EQ(probe.messages.count("file f timed out"), attempt);
    }
    EXPECT_EQ(task->state(), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(probe.messages.last(), "Unable to download f");
    EXPECT_FALSE(QFile::exists(local("f")));
    // Once the task has failed, neither progress reads nor restart calls report it as downloading.
    EXPECT_FALSE(poll(task, 20)) << "a concluded task no longer counts";
    EXPECT_EQ(probe.m_Canceled, 1);
}

// Ten polls pass while the request is held, then 1000 bytes arrive and the server goes silent.
// Fifteen further polls are still tolerated, twenty-five idle polls in all, so arriving data must
// have reset the count; the sixteenth after it ends the attempt.
TEST_F(DownloadTest, ArrivingDataResetsTheStallCount)
{
    // The handler captures task by reference, so the task is created before the route and exists
    // when the request arrives.
    auto *task = download("f", 200000);
    // The handler runs when the request arrives, before any answer is sent:
    // ten idle polls, then headers and a first piece of the body, then silence.
    m_Server.routeHandler(serverPath("f"), [&](const HttpRequest &) {
        poll(task, 10);
        return HttpResponse::stallAfter(patternBytes(0, 200000), 1000);
    });
    TaskProbe probe(task);
    task->execute();
    ASSERT_TRUE(waitUntil([&] { return task->bytesReceived() == 1000; }));
    EXPECT_TRUE(poll(task, 15));
    EXPECT_FALSE(probe.messages.contains("file f timed out"));
    EXPECT_FALSE(poll(task, 1));
    EXPECT_TRUE(probe.messages.contains("file f timed out"));
    // Cancelled so the stalled transfer does not outlive the test.
    task->cancel();
}

// On the first request the handler deletes the partial file before answering, so that attempt
// finishes its transfer with nothing on disk. The test expects a "has vanished" message naming the
// partial path, one retry, and the body from the second attempt under the final name.
TEST_F(DownloadTest, FileThatVanishedBeforeTheTransferEndedCountsAsAFailedAttempt)
{
    const QByteArray body = patternBytes(0, 5000, 1);
    int requests = 0;
    m_Server.routeHandler(serverPath("f"), [&](const HttpRequest &) {
        if (++requests == 1)
            QFile::remove(partial("f"));
        return HttpResponse::ok(body);
    });
    auto *task = download("f", body.size());
    TaskProbe probe(task);
    ASSERT_EQ(probe.run(), TaskSpecification::TASK_FINISHED);
    // At least two requests, as the second attempt asks again; the count is not pinned to exactly
    // two.
    EXPECT_GE(requests, 2);
    EXPECT_EQ(task->retries(), 1);
    EXPECT_EQ(readBytes(local("f")), body);
    EXPECT_TRUE(probe.messages.contains(QString("Downloaded file %1 has vanished").arg(partial("f"))));
}

// Two failures before any data: a destination in a folder that does not exist fails before a
// request is sent, and a task that gets no reply fails with "Download failed to initialize". Both
// are reported as errors, not as messages.
TEST_F(DownloadTest, UnwritableDestinationOrMissingReplyFailsAtOnceWithAnError)
{
    m_Server.route(serverPath("f"), HttpResponse::ok("x"));
    auto *unwritable = download("f", -1, "no/such/dir/f");
    TaskProbe probe(unwritable);
    ASSERT_EQ(probe.run(), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(probe.errors, QStringList{QString("Unable to create file %1 for saving").arg(local("no/such/dir/f"))});
    EXPECT_EQ(m_Server.requestCount(), 0);

    // Built directly because download() makes the base class; the weight here is 1.0.
    auto *task = new NoReplyDownload(&m_Network, "f", kVersion, local("f"), -1, &m_Owner, 1.0);
    TaskProbe probe2(task);
    ASSERT_EQ(probe2.run(), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(probe2.errors, QStringList{"Download failed to initialize"});
    EXPECT_FALSE(QFile::exists(local("f")));
}

// The file task checks a download against the SHA-512 in its entry and fetches from
// "<section>/<name>". A matching hash given in upper case is accepted; a hash that never matches
// fails all five attempts; content that matches only on the second attempt is accepted after one
// retry.
TEST_F(DownloadTest, FileTaskAcceptsOnlyContentThatMatchesItsHash)
{
    const QByteArray body = patternBytes(0, 70000, 5);
    m_Server.route(serverPath("client/lib/a.dylib"), HttpResponse::ok(body));
    m_Server.route(serverPath("client/b.dylib"), HttpResponse::ok(body));
    // The folder is made here so the first case can write lib/a.dylib; folder creation is
    // exercised with the list task below.
    QDir(m_Temp.path()).mkpath("lib");

    // The hash is upper-cased, so the comparison must not depend on letter case.
    const DownloadEntry good{"client", "lib/a.dylib", Sha512::hexOf(body).toUpper(), quint64(body.size())};
    auto *goodTask = new DownloadFileTaskSpecification(good, &m_Network, m_Config.get(), &m_Owner, 1.0);
    TaskProbe goodProbe(goodTask);
    ASSERT_EQ(goodProbe.run(), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readBytes(local("lib/a.dylib")), body);
    EXPECT_FALSE(goodProbe.messages.join('\n').contains("Signature check failed"));
    EXPECT_EQ(goodTask->downloadTask()->remotePath(), "client/lib/a.dylib");

    // A mismatch is a failed attempt: the file is removed and fetched whole again.
    const DownloadEntry bad{"client", "b.dylib", Sha512::hexOf("other"), quint64(body.size())};
    auto *badTask = new DownloadFileTaskSpecification(bad, &m_Network, m_Config.get(), &m_Owner, 1.0);
    TaskProbe badProbe(badTask);
    ASSERT_EQ(badProbe.run(), TaskSpecification::TASK_FAILED);
    const QString mismatch = "Downloaded client/b.dylib does not match its SHA-512 in the product ini";
    // Each mismatch is a failed attempt with its own reason and retry notice, just as an HTTP
    // failure is.
    EXPECT_EQ(badProbe.messages, QStringList{"Downloading client/b.dylib"} +
                                     failedAttempts("client/b.dylib", mismatch, 5) +
                                     QStringList{"Unable to download client/b.dylib"});
    EXPECT_FALSE(QFile::exists(local("b.dylib")));
    EXPECT_FALSE(QFile::exists(partial("b.dylib")));
    EXPECT_EQ(m_Server.requestCount(serverPath("client/b.dylib")), 5);
    // Because the mismatching file is removed, no attempt asks for a range: each fetches the whole
    // body. requests() also covers the earlier good case, which sent no range either.
    for (const HttpRequest &request : m_Server.requests())
        EXPECT_FALSE(request.headers.contains("range"));

    // Content that matches on a later attempt is accepted.
    const DownloadEntry flaky{"client", "c.dylib", Sha512::hexOf(body), quint64(body.size())};
    // The first answer has the body's length but another pattern seed, so only the hash tells it
    // apart; the second answer is the real body.
    m_Server.routeSequence(serverPath("client/c.dylib"),
                           {HttpResponse::ok(patternBytes(0, body.size(), 6)), HttpResponse::ok(body)});
    auto *flakyTask = new DownloadFileTaskSpecification(flaky, &m_Network, m_Config.get(), &m_Owner, 1.0);
    // runTask is used where the messages are not checked.
    ASSERT_EQ(runTask(flakyTask), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readBytes(local("c.dylib")), body);
    EXPECT_EQ(flakyTask->downloadTask()->retries(), 1);
}

// Four entries, two in one folder and one two levels deep; the list creates the folders and every
// file on disk matches its hash. Afterwards total and done both equal the sum of the entry sizes,
// and no transfer counts as running.
TEST_F(DownloadTest, ListCreatesFoldersOnceAndDownloadsEveryEntry)
{
    QList<DownloadEntry> entries;
    for (QString name : {"top.bin", "sub/one.bin", "sub/two.bin", "deep/er/three.bin"}) {
        // Lengths of 10000 plus the name length, and seeds from the same length, give entries with
        // different sizes.
        const QByteArray body = patternBytes(0, 10000 + name.size(), name.size());
        m_Server.route(serverPath("client/" + name), HttpResponse::ok(body));
        entries << DownloadEntry{"client", name, Sha512::hexOf(body), quint64(body.size())};
    }
    auto *list = new DownloadFileListTaskSpecification(&entries, &m_Network, m_Config.get(), &m_Owner, 1.0);
    TaskProbe probe(list);
    ASSERT_EQ(probe.run(), TaskSpecification::TASK_FINISHED) << probe.messages.join('\n').toStdString();
    EXPECT_EQ(probe.messages.first(), "Downloading files");
    EXPECT_FALSE(probe.messages.join('\n').contains("Signature check failed"));
    for (const DownloadEntry &e : entries)
        EXPECT_EQ(Sha512::hexOf(readBytes(local(e.name))), e.hash) << e.name.toStdString();
    // Six parallel streams are expected when none were configured.
    EXPECT_EQ(list->maxParallel(), 6) << "the default number of streams";

    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    list->getDownloadProgress(done, total, speed, downloading);
    quint64 sum = 0;
    for (const DownloadEntry &e : entries)
        sum += e.size;
    EXPECT_EQ(total, sum);
    EXPECT_EQ(done, sum);
    EXPECT_FALSE(downloading);
}

// An empty list ends within execute with the single message "No downloads needed". A plain file
// named "blocked" where a folder is needed makes the list fail during execute, before any request,
// with the folder path in its message.
TEST_F(DownloadTest, EmptyListNeedsNoDownloadsAndAFolderInTheWayFailsBeforeAnyRequest)
{
    QList<DownloadEntry> none;
    auto *empty = new DownloadFileListTaskSpecification(&none, &m_Network, m_Config.get(), &m_Owner, 1.0);
    TaskProbe emptyProbe(empty);
    empty->execute();
    EXPECT_EQ(empty->state(), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(emptyProbe.messages, QStringList{"No downloads needed"});

    ASSERT_TRUE(writeBytes(local("blocked"), "a file where a folder is needed"));
    // Empty hashes and sizes of 1 are enough here because no entry is ever requested.
    QList<DownloadEntry> entries{{"client", "ok.bin", "", 1}, {"client", "blocked/x.bin", "", 1}};
    auto *list = new DownloadFileListTaskSpecification(&entries, &m_Network, m_Config.get(), &m_Owner, 1.0);
    TaskProbe probe(list);
    list->execute();
    EXPECT_EQ(list->state(), TaskSpecification::TASK_FAILED);
    // The expected path uses the canonical form of the temporary folder, so it matches a message
    // that names the folder with symbolic links resolved.
    EXPECT_EQ(probe.messages,
              QStringList{QString("Could not create dir %1/blocked").arg(QDir(m_Temp.path()).canonicalPath())});
    EXPECT_EQ(m_Server.requestCount(), 0);
}

TEST_F(DownloadTest, OneTransferFailingForGoodAbortsTheOthers)
{
    // Six run at once (the default number of streams): one fails for good,
    // four stall, one is in the middle of its body; the seventh never starts.
    QList<DownloadEntry> entries;
    for (int i = 0; i < 6; ++i) {
        const QString name = QString("slow%1.bin").arg(i);
        m_Server.route(serverPath("client/" + name),
                       i == 0 ? HttpResponse::stallAfter(patternBytes(0, 100000), 100) : HttpResponse::stall());
        entries << DownloadEntry{"client", name, "", 100000};
    }
    // After these three lines the list reads slow0, slow1, slow2, bad, slow3, slow4, later: slow5
    // is removed again, and the seventh entry is later.bin, which cannot start while six streams
    // are busy.
    entries.insert(3, DownloadEntry{"client", "bad.bin", "", 10});
    entries.removeLast();
    entries << DownloadEntry{"client", "later.bin", "", 10};
    // A 404 makes bad.bin fail for good after its attempts, while the others are still stalled or
    // mid-body and must be aborted.
    m_Server.route(serverPath("client/bad.bin"), HttpResponse::withStatus(404));
    m_Server.route(serverPath("client/later.bin"), HttpResponse::ok("never asked for"));

    auto *list = new DownloadFileListTaskSpecification(&entries, &m_Network, m_Config.get(), &m_Owner, 1.0);
    TaskProbe probe(list);
    ASSERT_EQ(probe.run(), TaskSpecification::TASK_FAILED);
    const QString all = probe.messages.join('\n');
    EXPECT_TRUE(probe.messages.contains("Unable to download client/bad.bin")) << all.toStdString();
    // Five aborts, slow0 to slow4, since slow5 was removed from the list.
    for (int i = 0; i < 5; ++i) {
        const QString name = QString("client/slow%1.bin").arg(i);
        EXPECT_EQ(probe.messages.count("Abort downloading " + name), 1) << all.toStdString();
    }
    EXPECT_EQ(m_Server.requestCount(serverPath("client/later.bin")), 0);
    const auto subtasks = list->subtasks();
    // Subtasks keep list order: indexes 0 to 5 started and failed; the seventh, later.bin, stays
    // idle.
    ASSERT_EQ(subtasks.size(), 7);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(subtasks[i]->state(), TaskSpecification::TASK_FAILED) << i;
    EXPECT_EQ(subtasks[6]->state(), TaskSpecification::TASK_IDLE);
    for (const DownloadEntry &e : entries)
        EXPECT_FALSE(QFile::exists(local(e.name))) << e.name.toStdString();
}

// Writes are bounded with the process file size limit. With a limit of 1 byte each attempt fails
// with a short write or "File too large", and at least one attempt must show a short write. With a
// limit of 0 every reason is "File too large".
TEST_F(DownloadTest, WriteFailuresEndTheAttemptWithTheirReason)
{
    m_Server.route(serverPath("f"), HttpResponse::ok(patternBytes(0, 60000)));
    auto *task = download("f", 60000);
    TaskProbe probe(task);
    {
        // Room for one byte: the first write of a piece is cut short (or, should
        // a piece be a single byte, the next one fails outright).
        FileSizeLimit limit(1);
        ASSERT_TRUE(limit.active());
        ASSERT_EQ(probe.run(), TaskSpecification::TASK_FAILED);
    }
    const QRegularExpression shortWrite(
        QString("^Error writing to file %1\\. Should write (\\d+) bytes but wrote 1 bytes$")
            .arg(QRegularExpression::escape(local("f"))));
    // Eleven messages: the start, five reasons, four notices and the final failure.
    ASSERT_EQ(probe.messages.size(), 1 + 5 + 4 + 1);
    int shortWrites = 0;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // Reasons sit at the odd indexes 1, 3, 5, 7 and 9, since index 0 is the start message and
        // each reason before the fifth is followed by a notice.
        const QString reason = probe.messages[2 * attempt - 1];
        const QRegularExpressionMatch match = shortWrite.match(reason);
        EXPECT_TRUE(match.hasMatch() || reason == "File too large") << reason.toStdString();
        if (match.hasMatch()) {
            // The piece the task tried to write was larger than the one byte that fit.
            EXPECT_GT(match.captured(1).toInt(), 1);
            ++shortWrites;
        }
    }
    EXPECT_GE(shortWrites, 1) << "pieces of more than one byte arrive";
    EXPECT_EQ(probe.messages.last(), "Unable to download f");
    EXPECT_FALSE(QFile::exists(local("f")));

    // No room at all: the write itself fails and the file's own error text is the reason.
    auto *none = download("f", 60000);
    TaskProbe noneProbe(none);
    {
        FileSizeLimit limit(0);
        ASSERT_EQ(noneProbe.run(), TaskSpecification::TASK_FAILED);
    }
    // mid(1, 9) skips the start message and takes the five reasons with their four notices,
    // leaving out the final failure message.
    EXPECT_EQ(noneProbe.messages.mid(1, 9), failedAttempts("f", "File too large", 5));
}

// Each case sets what is on disk and the answers, and states the Range header of each request and
// the body bytes the server sends. With a body of 200000 bytes a resume asks "bytes=100000-" and
// costs 100000 more bytes; a server ignoring the range, or a resumed file failing its hash, costs
// a whole body more.
TEST_F(DownloadTest, InterruptedDownloadResumesFromTheBytesOnDiskOrStartsOver)
{
    const QByteArray body = patternBytes(0, 200000, 11);
    // 100000 bytes, the point every resumed request in these cases starts from.
    const qint64 half = body.size() / 2;
    const QByteArray halfRange = "bytes=" + QByteArray::number(half) + "-";
    // A 206 whose Content-Range starts at byte 0 although the request asked from the middle; the
    // case expects it refused and the file then fetched whole with no range.
    HttpResponse wrongStart = HttpResponse::withStatus(206, body);
    wrongStart.withHeader("Content-Range", "bytes 0-199999/200000");
    struct Case {
        const char *what;
        QByteArray onDisk; // partial file left by an earlier attempt or run
        QList<HttpResponse> answers;
        QList<QByteArray> ranges; // Range header of each request, in order
        qint64 bytesSent;
        qint64 expectedSize;
    };
    // Traces: a cut at half and a resume cost 100000 + 100000 = 200000 bytes; the wrong start
    // 200000 refused plus 200000 = 400000; a mismatching half 100000 resumed plus a fresh 200000 =
    // 300000. A complete file sends no request; a file longer than the body is not resumed;
    // unknown size with the whole body on disk asks from byte 200000 and then again without a
    // range.
    const Case cases[] = {
        {"cut at half, resumed in the same run",
         {},
         {HttpResponse::cutOff(body, half).withRanges(), HttpResponse::ok(body).withRanges()},
         {"", halfRange},
         body.size(),
         body.size()},
        {"half left by an earlier run",
         body.left(half),
         {HttpResponse::ok(body).withRanges()},
         {halfRange},
         half,
         body.size()},
        {"server without range support",
         body.left(half),
         {HttpResponse::ok(body)},
         {halfRange},
         body.size(),
         body.size()},
        {"partial content from the wrong byte",
         body.left(half),
         {wrongStart, HttpResponse::ok(body)},
         {halfRange, ""},
         2 * body.size(),
         body.size()},
        {"resumed file that does not match",
         patternBytes(0, half, 12),
         {HttpResponse::ok(body).withRanges()},
         {halfRange, ""},
         half + body.size(),
         body.size()},
        {"complete from an earlier run", body, {HttpResponse::ok(body)}, {}, 0, body.size()},
        {"longer than the file", body + "tail", {HttpResponse::ok(body).withRanges()}, {""}, body.size(), body.size()},
        {"unknown size, nothing missing",
         body,
         {HttpResponse::ok(body).withRanges()},
         {"bytes=200000-", ""},
         body.size(),
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString remote = QString("resume%1").arg(&c - cases);
        // The first case leaves onDisk default-constructed, which is null, so no partial file is
        // written; an empty but non-null array would still write an empty file.
        if (!c.onDisk.isNull()) {
            ASSERT_TRUE(writeBytes(partial(remote), c.onDisk));
        }
        m_Server.routeSequence(serverPath(remote), c.answers);
        auto *task = download(remote, c.expectedSize);
        // Only cases with a known size check a hash; the last case, of unknown size, sets none.
        if (c.expectedSize > 0)
            task->setExpectedHash(Sha512::hexOf(body));
        TaskProbe probe(task);
        ASSERT_EQ(probe.run(), TaskSpecification::TASK_FINISHED) << probe.messages.join('\n').toStdString();
        EXPECT_EQ(readBytes(local(remote)), body);
        EXPECT_FALSE(QFile::exists(partial(remote)));
        // The server keeps requests from earlier cases, so only this case's path is collected.
        QList<QByteArray> ranges;
        for (const HttpRequest &request : m_Server.requests()) {
            if (request.path == serverPath(remote))
                ranges << request.headers.value("range");
        }
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(m_Server.bodyBytesSent(serverPath(remote)), c.bytesSent);
    }
}

// The first answer sends 120000 bytes and stops; sixteen polls end that attempt. The second
// request asks from byte 120000, and the server sends 200000 bytes in all: 120000 and then the
// missing 80000.
TEST_F(DownloadTest, StalledTransferResumesWhereItStopped)
{
    const QByteArray body = patternBytes(0, 200000, 13);
    m_Server.routeSequence(serverPath("f"),
                           {HttpResponse::stallAfter(body, 120000).withRanges(), HttpResponse::ok(body).withRanges()});
    auto *task = download("f", body.size());
    task->setExpectedHash(Sha512::hexOf(body));
    TaskProbe probe(task);
    task->execute();
    ASSERT_TRUE(waitUntil([&] { return task->bytesReceived() == 120000; }));
    EXPECT_FALSE(poll(task, 16));
    // waitForEnd is used because execute already started the task.
    ASSERT_EQ(probe.waitForEnd(), TaskSpecification::TASK_FINISHED) << probe.messages.join('\n').toStdString();
    EXPECT_TRUE(probe.messages.contains("file f timed out"));
    EXPECT_EQ(readBytes(local("f")), body);
    EXPECT_EQ(m_Server.requests().last().headers.value("range"), "bytes=120000-");
    EXPECT_EQ(m_Server.bodyBytesSent(serverPath("f")), body.size());
}

// Four transfers stop after 1000, 2000, 3000 and 4000 bytes. Once 10000 bytes are counted the list
// is cancelled: it and every subtask end cancelled, no error or failure message appears, and the
// received bytes stay in the partial files.
TEST_F(DownloadTest, UserAbortDuringParallelDownloadsEndsCancelledNotFailed)
{
    QList<DownloadEntry> entries;
    for (int i = 0; i < 4; ++i) {
        const QString name = QString("part%1.bin").arg(i);
        m_Server.route(serverPath("client/" + name),
                       HttpResponse::stallAfter(patternBytes(0, 100000, i), 1000 * (i + 1)));
        // The hash is computed from the same pattern, so the bytes received before the stall are a
        // correct start of each file.
        entries << DownloadEntry{"client", name, Sha512::hexOf(patternBytes(0, 100000, i)), 100000};
    }
    auto *list = new DownloadFileListTaskSpecification(&entries, &m_Network, m_Config.get(), &m_Owner, 1.0);
    TaskProbe probe(list);
    list->execute();
    ASSERT_TRUE(waitUntil([&] {
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        list->getDownloadProgress(done, total, speed, downloading);
        return done == 1000 + 2000 + 3000 + 4000;
    }));
    list->cancel();
    ASSERT_EQ(probe.waitForEnd(), TaskSpecification::TASK_CANCELED) << probe.messages.join('\n').toStdString();
    EXPECT_TRUE(probe.errors.isEmpty());
    for (TaskSpecification *subtask : list->subtasks())
        EXPECT_EQ(subtask->state(), TaskSpecification::TASK_CANCELED);
    EXPECT_FALSE(probe.messages.join('\n').contains("Unable to download"));
    for (int i = 0; i < 4; ++i) // what arrived is kept for the next run
        EXPECT_EQ(readBytes(partial(entries[i].name)).size(), 1000 * (i + 1));
}

namespace {

// A patch download that names its file's packed form, and the replacement
// entry that would use the patch.
struct PatchDownload {
    // The patch to download with its own hash and size, plus name, hash and size of the packed
    // file to fall back on.
    DownloadEntry entry;
    // Handed to the list task by pointer; tests read it afterwards to see whether the entry still
    // uses the patch.
    QList<ReplaceEntry> replaceList;
};

// Builds one entry for lib/a.dylib from the given patch and packed file, whose hashes and sizes
// come from those arrays. The replacement entry names the packed file and the unpacked name,
// carries the patch name, and copies the packed file's hash and size from the download entry.
PatchDownload patchDownload(const QByteArray &patch, const QByteArray &container)
{
    PatchDownload p;
    p.entry = DownloadEntry{"client",
                            "lib/a.dylib.p_patch_",
                            Sha512::hexOf(patch),
                            quint64(patch.size()),
                            "lib/a.dylib._lzma2_",
                            Sha512::hexOf(container),
                            quint64(container.size())};
    ReplaceEntry replace;
    replace.section = "client";
    replace.name = "lib/a.dylib._lzma2_";
    replace.unpackedName = "lib/a.dylib";
    replace.patchName = p.entry.name;
    replace.containerHash = p.entry.containerHash;
    replace.containerSize = p.entry.containerSize;
    p.replaceList << replace;
    return p;
}

} // namespace

// Each case fails the patch in another way; in every case the patch download fails, the fallback
// message appears and the packed file is requested. When the packed file arrives with its hash the
// list finishes and the entry no longer uses a patch; otherwise the list fails and the entry is
// unchanged.
TEST_F(DownloadTest, APatchThatCannotBeDownloadedIsReplacedByItsCheckedPackedFile)
{
    const QByteArray patch = patternBytes(0, 3000, 21);
    const QByteArray container = patternBytes(0, 50000, 22);
    const QString patchPath = serverPath("client/lib/a.dylib.p_patch_");
    const QString containerPath = serverPath("client/lib/a.dylib._lzma2_");
    struct Case {
        const char *what;
        HttpResponse patchAnswer;
        HttpResponse containerAnswer;
        bool succeeds;
        // A server saying the patch is not there is believed at once; other
        // failures may pass, so they get every attempt.
        int patchAttempts;
    };
    const Case cases[] = {
        {"patch missing", HttpResponse::withStatus(404), HttpResponse::ok(container), true, 1},
        {"patch gone", HttpResponse::withStatus(410), HttpResponse::ok(container), true, 1},
        {"patch refused by the server", HttpResponse::withStatus(503), HttpResponse::ok(container), true, 5},
        {"patch with other content", HttpResponse::ok(patternBytes(0, 3000, 23)), HttpResponse::ok(container), true, 5},
        {"patch larger than signed", HttpResponse::pattern(1 << 20), HttpResponse::ok(container), true, 5},
        {"patch and packed file missing", HttpResponse::withStatus(404), HttpResponse::withStatus(404), false, 1},
        {"packed file with other content", HttpResponse::withStatus(404), HttpResponse::ok(patternBytes(0, 50000, 24)),
         false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cases share the same paths, so the folder from the previous case is removed first and
        // the server counts are taken as a baseline.
        QDir(local("lib")).removeRecursively();
        const int patchRequests = m_Server.requestCount(patchPath);
        const int containerRequests = m_Server.requestCount(containerPath);
        // route() replaces the answer for a path the previous case already routed.
        m_Server.route(patchPath, c.patchAnswer);
        m_Server.route(containerPath, c.containerAnswer);
        PatchDownload p = patchDownload(patch, container);
        const QList<DownloadEntry> entries{p.entry};
        auto *list = new DownloadFileListTaskSpecification(&entries, &m_Network, m_Config.get(), &m_Owner, 1.0,
                                                           &p.replaceList);
        TaskProbe probe(list);
        const qint32 state = probe.run();
        const QString all = probe.messages.join('\n');
        EXPECT_TRUE(probe.messages.contains("Unable to download client/lib/a.dylib.p_patch_")) << all.toStdString();
        EXPECT_TRUE(probe.messages.contains("Patch lib/a.dylib.p_patch_ could not be downloaded, downloading the "
                                            "full file lib/a.dylib._lzma2_ instead"))
            << all.toStdString();
        // Counted from the baseline: 1 for the 404 and 410 cases, 5 for the rest.
        EXPECT_EQ(m_Server.requestCount(patchPath) - patchRequests, c.patchAttempts);
        // An answer waiting cannot change is not waited for.
        EXPECT_EQ(all.count("Retrying client/lib/a.dylib.p_patch_"), c.patchAttempts - 1) << all.toStdString();
        EXPECT_GE(m_Server.requestCount(containerPath) - containerRequests, 1);
        EXPECT_FALSE(QFile::exists(local("lib/a.dylib.p_patch_")));
        if (c.succeeds) {
            EXPECT_EQ(state, TaskSpecification::TASK_FINISHED) << all.toStdString();
            EXPECT_EQ(readBytes(local("lib/a.dylib._lzma2_")), container);
            // The replacement unpacks the packed file instead of patching.
            EXPECT_FALSE(p.replaceList[0].hasPatch());
            EXPECT_EQ(p.replaceList[0].name, "lib/a.dylib._lzma2_");
            quint64 done = 0, total = 0, speed = 0;
            bool downloading = false;
            list->getDownloadProgress(done, total, speed, downloading);
            // After the fallback the total is the packed file's size, not the patch's.
            EXPECT_EQ(total, quint64(container.size()));
        } else {
            EXPECT_EQ(state, TaskSpecification::TASK_FAILED);
            EXPECT_TRUE(probe.messages.contains("Unable to download client/lib/a.dylib._lzma2_")) << all.toStdString();
            EXPECT_FALSE(QFile::exists(local("lib/a.dylib._lzma2_")));
            EXPECT_TRUE(p.replaceList[0].hasPatch());
        }
    }
}

// The patch request stalls. Either the user cancels, or bad.bin fails for good; in both cases the
// list ends without the fallback message, never requests the packed file, and the replacement
// entry still uses the patch.
TEST_F(DownloadTest, NoPackedFileIsFetchedForAPatchAfterACancelOrASiblingsFailure)
{
    const QByteArray patch = patternBytes(0, 3000, 21);
    const QByteArray container = patternBytes(0, 50000, 22);
    const QString patchPath = serverPath("client/lib/a.dylib.p_patch_");
    const QString containerPath = serverPath("client/lib/a.dylib._lzma2_");
    m_Server.route(patchPath, HttpResponse::stall());
    m_Server.route(containerPath, HttpResponse::ok(container));
    m_Server.route(serverPath("client/bad.bin"), HttpResponse::withStatus(404));

    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled by the user" : "a sibling failed");
        QDir(local("lib")).removeRecursively();
        const int patchRequests = m_Server.requestCount(patchPath);
        PatchDownload p = patchDownload(patch, container);
        QList<DownloadEntry> entries{p.entry};
        if (!cancelled)
            entries << DownloadEntry{"client", "bad.bin", "", 10};
        auto *list = new DownloadFileListTaskSpecification(&entries, &m_Network, m_Config.get(), &m_Owner, 1.0,
                                                           &p.replaceList);
        TaskProbe probe(list);
        list->execute();
        // The cancel comes only once the patch request has arrived, so it hits a running transfer
        // rather than one not yet sent.
        ASSERT_TRUE(waitUntil([&] { return m_Server.requestCount(patchPath) > patchRequests; }));
        if (cancelled)
            list->cancel();
        EXPECT_EQ(probe.waitForEnd(), cancelled ? TaskSpecification::TASK_CANCELED : TaskSpecification::TASK_FAILED)
            << probe.messages.join('\n').toStdString();
        EXPECT_FALSE(probe.messages.join('\n').contains("could not be downloaded"));
        EXPECT_EQ(m_Server.requestCount(containerPath), 0);
        EXPECT_TRUE(p.replaceList[0].hasPatch());
    }
}

TEST_F(DownloadTest, AFileNamedLikeAnotherWithPartSuffixDownloadsBesideIt)
{
    // A release may hold "a.bin" and "a.bin.part"; a.bin resumes from a
    // partial file of an interrupted earlier run while a.bin.part arrives.
    // (A name with the partial suffix itself is refused by vm3publish.)
    const QByteArray big = patternBytes(0, 3 << 20, 31);
    const QByteArray small = patternBytes(0, 5000, 32);
    m_Server.route(serverPath("client/a.bin"), HttpResponse::ok(big));
    m_Server.route(serverPath("client/a.bin.part"), HttpResponse::ok(small));
    // 1000 bytes left for a.bin, the offset its resumed request must start from.
    ASSERT_TRUE(writeBytes(partial("a.bin"), big.left(1000)));
    const QList<DownloadEntry> entries{{"client", "a.bin.part", Sha512::hexOf(small), quint64(small.size())},
                                       {"client", "a.bin", Sha512::hexOf(big), quint64(big.size())}};
    auto *list = new DownloadFileListTaskSpecification(&entries, &m_Network, m_Config.get(), &m_Owner, 1.0);
    TaskProbe probe(list);
    ASSERT_EQ(probe.run(), TaskSpecification::TASK_FINISHED) << probe.messages.join('\n').toStdString();
    EXPECT_EQ(readBytes(local("a.bin")), big);
    EXPECT_EQ(readBytes(local("a.bin.part")), small);
    bool resumed = false;
    for (const HttpRequest &request : m_Server.requests())
        resumed |= request.path == serverPath("client/a.bin") && request.headers.value("range") == "bytes=1000-";
    EXPECT_TRUE(resumed);
}

namespace {

// Sets the shared backoff's time scale (and seed) for one test; the test
// build's shrunken scale comes back afterwards.
class BackoffSetting
{
public:
    // The scale in force is saved first, then scale and seed are set on the shared backoff. The
    // destructor puts back the scale; the seed stays as this object set it.
    explicit BackoffSetting(double scale, quint32 seed = 1) : m_Saved(RetryBackoff::shared().timeScale())
    {
        RetryBackoff::shared().setTimeScale(scale);
        RetryBackoff::shared().seed(seed);
    }
    ~BackoffSetting() { RetryBackoff::shared().setTimeScale(m_Saved); }

private:
    double m_Saved;
};

// The seconds a retry notice announces for the next attempt; -1 when `text` is no such notice.
int announcedSeconds(const QString &text, const QString &remote, int nextAttempt)
{
    // Escaping keeps regular expression characters in the remote name literal. For "Retrying busy0
    // in 30 s (attempt 2 of 5)" with remote "busy0" and attempt 2 this gives 30; text of another
    // form gives -1, which fails any lower bound of 1 or more.
    const QRegularExpression notice(QString("^Retrying %1 in (\\d+) s \\(attempt %2 of 5\\)$")
                                        .arg(QRegularExpression::escape(remote))
                                        .arg(nextAttempt));
    const QRegularExpressionMatch match = notice.match(text);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

} // namespace

// With the backoff at real time, a 503 or 429 carrying Retry-After sets the announced pause, as
// seconds or as an HTTP date, up to 60 seconds; an unreadable value or a 500 gets an ordinary
// pause of 1 to 2 seconds. A cancel during the pause ends the task, sends no second request and
// keeps the partial file.
TEST_F(DownloadTest, BusyServersRetryAfterIsWaitedForWithinTheCapAndACancelInThePauseEndsAtOnce)
{
    // Real time: the pause is announced, then cancelled long before it ends.
    BackoffSetting realTime(1.0);
    // The C locale gives English day and month names as the HTTP date form needs; the time is UTC,
    // with "GMT" written as a literal.
    const QByteArray inTwentySeconds = QLocale::c()
                                           .toString(QDateTime::currentDateTimeUtc().addSecs(20),
                                                     "ddd, dd MMM yyyy hh:mm:ss 'GMT'")
                                           .toLatin1();
    struct Case {
        const char *what;
        int status;
        QByteArray retryAfter;
        int fewestSeconds;
        int mostSeconds;
    };
    // The bounds let the announced pause exceed the wish: 30 may show up to 45, 7 up to 11; the
    // date case allows 19, as time passes before the header is read. Both cases beyond the cap
    // must show exactly 60.
    const Case cases[] = {
        {"503 with delay seconds", 503, "30", 30, 45},
        {"429 with delay seconds", 429, "7", 7, 11},
        {"503 with an HTTP date", 503, inTwentySeconds, 19, 31},
        {"a wish beyond the cap", 503, "3600", 60, 60},
        {"a date beyond the cap", 429, "Thu, 31 Dec 2099 23:59:59 GMT", 60, 60},
        {"garbage is ignored", 503, "soon", 1, 2},
        {"not honoured on a 500", 500, "30", 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString remote = QString("busy%1").arg(&c - cases);
        m_Server.route(serverPath(remote),
                       HttpResponse::withStatus(c.status, "busy").withHeader("Retry-After", c.retryAfter));
        // Four bytes kept in a partial file, the done count expected while pausing.
        ASSERT_TRUE(writeBytes(partial(remote), "kept"));
        auto *task = download(remote, 1000);
        TaskProbe probe(task);
        task->execute();
        ASSERT_TRUE(waitUntil([&] { return task->isPausing(); })) << probe.messages.join('\n').toStdString();
        // Three messages while pausing: the start, the status and the notice for attempt 2.
        ASSERT_EQ(probe.messages.size(), 3);
        EXPECT_EQ(probe.messages[1], QString("%1 returned %2").arg(remote).arg(c.status));
        const int seconds = announcedSeconds(probe.messages[2], remote, 2);
        EXPECT_GE(seconds, c.fewestSeconds) << probe.messages[2].toStdString();
        EXPECT_LE(seconds, c.mostSeconds) << probe.messages[2].toStdString();

        // Waiting is downloading, not a stall, and the kept bytes still count.
        EXPECT_TRUE(poll(task, 20));
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        task->getDownloadProgress(done, total, speed, downloading);
        // "kept" is four bytes; done counts what is on disk though no byte arrived in this run.
        EXPECT_EQ(done, 4u);
        EXPECT_EQ(total, 1000u);
        EXPECT_TRUE(downloading);
        EXPECT_TRUE(task->isPausing());

        task->cancel();
        EXPECT_EQ(task->state(), TaskSpecification::TASK_CANCELED);
        EXPECT_EQ(probe.m_Canceled, 1);
        // After a cancel no attempt remains, so the task no longer reports a pause.
        EXPECT_FALSE(task->isPausing()) << "no attempt is left to come";
        EXPECT_EQ(m_Server.requestCount(serverPath(remote)), 1);
        EXPECT_EQ(readBytes(partial(remote)), "kept");
    }
}

// A second RetryBackoff with the same scale and seed draws the pauses the shared one will draw for
// failures 1 to 4. The task then fails five times against a 500, and the gap between consecutive
// request arrivals must be at least the pause drawn for that failure.
TEST_F(DownloadTest, PausesBetweenAttemptsGrowAsTheSeededBackoffDraws)
{
    constexpr double kScale = 0.02; // pauses of 10 to 240 ms
    constexpr quint32 kSeed = 4242;
    BackoffSetting scaled(kScale, kSeed);
    RetryBackoff twin;
    twin.setTimeScale(kScale);
    twin.seed(kSeed);
    QList<qint64> drawn;
    for (int failed = 1; failed <= 4; ++failed)
        drawn << twin.pauseMs(failed);
    // Makes sure the seeded draws do grow, so the test cannot pass with pauses that stay flat.
    ASSERT_GT(drawn.last(), drawn.first());

    m_Server.route(serverPath("f"), HttpResponse::withStatus(500));
    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals;
    // Records the elapsed time at each request arrival; five attempts give five values and four
    // gaps.
    QObject::connect(&m_Server, &TestHttpServer::requestReceived, [&] { arrivals << clock.elapsed(); });
    auto *task = download("f", 1000);
    TaskProbe probe(task);
    ASSERT_EQ(probe.run(), TaskSpecification::TASK_FAILED);
    ASSERT_EQ(arrivals.size(), 5);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Each attempt waits out its pause, which started after the answer to the previous one.
        EXPECT_GE(arrivals[i + 1] - arrivals[i], drawn[i] - 1);
    }
    QStringList notices = probe.messages.filter(QRegularExpression("^Retrying "));
    ASSERT_EQ(notices.size(), 4);
    // Even pauses of tens of milliseconds are announced as at least 1 s.
    for (int i = 0; i < 4; ++i)
        EXPECT_GE(announcedSeconds(notices[i], "f", i + 2), 1) << notices[i].toStdString();
}

// The first answer is cut at 60000 of 150000 bytes, the second is a 503 asking for one second, the
// third is the whole body. At each retry notice the task must be pausing, with 60000 bytes on disk
// and counted as done, and report downloading.
TEST_F(DownloadTest, ResumedDownloadKeepsItsPartialFileAcrossThePauses)
{
    const QByteArray body = patternBytes(0, 150000, 17);
    m_Server.routeSequence(serverPath("f"), {HttpResponse::cutOff(body, 60000).withRanges(),
                                             HttpResponse::withStatus(503).withHeader("Retry-After", "1"),
                                             HttpResponse::ok(body).withRanges()});
    auto *task = download("f", body.size());
    task->setExpectedHash(Sha512::hexOf(body));
    struct InPause {
        bool pausing;
        qint64 onDisk;
        quint64 done;
        bool downloading;
    };
    QList<InPause> pauses;
    // Connected to the message signal so progress is read at the moment a notice is emitted, while
    // its pause is in force.
    QObject::connect(task, &TaskSpecification::message, [&](const QString &text) {
        if (!text.startsWith("Retrying "))
            return;
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        task->getDownloadProgress(done, total, speed, downloading);
        pauses << InPause{task->isPausing(), QFileInfo(partial("f")).size(), done, downloading};
    });
    TaskProbe probe(task);
    ASSERT_EQ(probe.run(), TaskSpecification::TASK_FINISHED) << probe.messages.join('\n').toStdString();
    ASSERT_EQ(pauses.size(), 2);
    for (const InPause &pause : pauses) {
        EXPECT_TRUE(pause.pausing);
        EXPECT_EQ(pause.onDisk, 60000);
        EXPECT_EQ(pause.done, 60000u);
        EXPECT_TRUE(pause.downloading);
    }
    EXPECT_EQ(readBytes(local("f")), body);
    QList<QByteArray> ranges;
    for (const HttpRequest &request : m_Server.requests())
        ranges << request.headers.value("range");
    // Both attempts after the cut ask from byte 60000, so the 503 in between did not remove the
    // partial file.
    EXPECT_EQ(ranges, QList<QByteArray>({"", "bytes=60000-", "bytes=60000-"}));
    // 60000 from the cut attempt plus 90000 from the last one make 150000, the body size.
    EXPECT_EQ(m_Server.bodyBytesSent(serverPath("f")), body.size());
}

// Each failed attempt writes a log line starting "Attempt n of 5 for" and ending with
// "\"<remote>\" failed: <kind>"; the kind tells a dropped connection or cut body from an HTTP
// error status and from content that failed its check.
TEST_F(DownloadTest, TheLogTellsARefusingServerFromHttpErrorsAndBadContent)
{
    const QByteArray body = patternBytes(0, 5000, 19);
    struct Case {
        const char *what;
        HttpResponse answer;
        QString expectedHash;
        const char *kind;
    };
    const Case cases[] = {
        {"connection closed without an answer", HttpResponse::drop(), QString(),
         "connection refused or closed by the server"},
        {"body cut off", HttpResponse::cutOff(body, 1000), QString(), "connection refused or closed by the server"},
        {"server error", HttpResponse::withStatus(500), QString(), "HTTP error"},
        {"too busy", HttpResponse::withStatus(503), QString(), "HTTP error"},
        {"other content", HttpResponse::ok(patternBytes(0, 5000, 20)), Sha512::hexOf(body), "content failed its check"},
        {"longer than signed", HttpResponse::ok(patternBytes(0, 6000, 19)), QString(), "content failed its check"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString remote = QString("kind%1").arg(&c - cases);
        m_Server.route(serverPath(remote), c.answer);
        // Every case expects 5000 bytes, so the 6000-byte answer of the last case exceeds it.
        auto *task = download(remote, body.size());
        // Only the "other content" case passes a real hash.
        task->setExpectedHash(c.expectedHash);
        LogCapture log;
        ASSERT_EQ(runTask(task), TaskSpecification::TASK_FAILED);
        // Filtering on the quoted remote name keeps lines about other cases' tasks out.
        const QStringList failures = log.lines().filter("\"" + remote + "\" failed:");
        ASSERT_EQ(failures.size(), 5) << log.lines().join('\n').toStdString();
        for (int attempt = 1; attempt <= 5; ++attempt) {
            const QString line = failures[attempt - 1];
            EXPECT_TRUE(line.startsWith(QString("Attempt %1 of 5 for").arg(attempt))) << line.toStdString();
            EXPECT_TRUE(line.contains(QString("failed: ") + c.kind)) << line.toStdString();
        }
    }
}
