// The version query end to end against a loopback server: one emission per
// check, from the main thread, with the decoded hash or an empty one.
#include "httpdownloader.h"
#include "signalwait.h"
#include "testhttpserver.h"
#include "updatechecker.h"
#include "updateversions.h"
#include "versionsanswer.h"

#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <gtest/gtest.h>

using vm3test::AnswerChannel;
using vm3test::HttpResponse;

namespace {

// One loopback server per test, listening from SetUp. The UpdateVersions meta type is registered
// once for the whole suite, before any checker emits it.
class UpdateCheckerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerUpdateVersionsMetaType(); }

    void SetUp() override { ASSERT_TRUE(server.listen()); }

    // liveCount falling to zero shows that no downloader outlives the test. Waiting, rather than
    // checking once, gives pending deletions time to happen.
    void TearDown() override
    {
        // Both objects of a check delete themselves once it is over.
        EXPECT_TRUE(vm3test::waitUntil([] { return HTTPDownloader::liveCount() == 0; }));
    }

    // emissions holds every update_available in order. fromMainThread turns false if any single
    // emission ran on another thread.
    struct Outcome {
        QList<UpdateVersions> emissions;
        bool fromMainThread = true;
    };

    // Runs one check against `path` and waits until the checker is gone.
    Outcome check(const QString &path)
    {
        Outcome outcome;
        // The QPointer becomes null once the checker deletes itself. That is how check tells the
        // run is over, since nothing here deletes the checker.
        QPointer<UpdateChecker> checker = new UpdateChecker;
        QObject::connect(checker, &UpdateChecker::update_available, [&](const UpdateVersions &versions) {
            outcome.emissions.append(versions);
            outcome.fromMainThread = outcome.fromMainThread && QThread::currentThread() == qApp->thread();
        });
        checker->startCheck(server.url(path));
        // If the checker never goes away, the expectation fails and outcome holds whatever was
        // emitted until then.
        EXPECT_TRUE(vm3test::waitUntil([&] { return checker.isNull(); }));
        return outcome;
    }

    vm3test::TestHttpServer server;
};

TEST_F(UpdateCheckerTest, WellFormedAnswerBecomesTheHash)
{
    // Three channels in the order stable, beta, alpha: a positive number, then -1 with a UTF-8
    // version string, then 0 with an empty string.
    server.route("/vm3-client-2",
                 HttpResponse::ok(vm3test::encodeVersionsAnswer(
                     1, {{"stable", 3010, "3.0.10"}, {"beta", -1, "Beta \xc3\xa9", true}, {"alpha", 0, ""}})));
    const Outcome outcome = check("/vm3-client-2");
    ASSERT_EQ(outcome.emissions.size(), 1);
    EXPECT_TRUE(outcome.fromMainThread);
    const UpdateVersions &versions = outcome.emissions.first();
    EXPECT_EQ(versions.size(), 3);
    EXPECT_EQ(versions.value("stable"), UpdateVersionPair("3010", "3.0.10"));
    // -1 comes out as "4294967295", so the number is turned into text as an unsigned 32-bit value.
    // INT32_MIN likewise becomes "2147483648" in the next test.
    EXPECT_EQ(versions.value("beta"), UpdateVersionPair("4294967295", QString::fromUtf8("Beta \xc3\xa9")));
    EXPECT_EQ(versions.value("alpha"), UpdateVersionPair("0", ""));
    EXPECT_EQ(server.requestCount("/vm3-client-2"), 1);
    EXPECT_EQ(server.requests().first().method, "GET");
}

TEST_F(UpdateCheckerTest, RepeatedNameKeepsTheFirstEntry)
{
    // "beta" appears twice. The hash keeps the first entry ("10", "ten") and ends up with two
    // keys.
    server.route("/v", HttpResponse::ok(vm3test::encodeVersionsAnswer(
                           1, {{"beta", 10, "ten"}, {"beta", 20, "twenty"}, {"stable", INT32_MIN, "min"}})));
    const Outcome outcome = check("/v");
    ASSERT_EQ(outcome.emissions.size(), 1);
    EXPECT_EQ(outcome.emissions.first().size(), 2);
    EXPECT_EQ(outcome.emissions.first().value("beta"), UpdateVersionPair("10", "ten"));
    EXPECT_EQ(outcome.emissions.first().value("stable").first, "2147483648");
}

TEST_F(UpdateCheckerTest, EveryFailureGivesOneEmptyHash)
{
    const QByteArray answer = vm3test::encodeVersionsAnswer(1, {{"stable", 5, "5"}});
    server.route("/target", HttpResponse::ok(answer));
    server.route("/missing", HttpResponse::withStatus(404, answer));
    // The redirect carries an absolute URL on this same server. The check must count the 302
    // itself as a failure and never reach "/target".
    server.route("/moved", HttpResponse::redirect(server.url("/target").toEncoded()));
    server.route("/html", HttpResponse::ok("<html>not a message</html>", "text/html"));
    server.route("/empty", HttpResponse::ok(QByteArray()));
    // The second channel leaves out its required version string, so the whole message fails to
    // decode and even "stable" is lost.
    server.route("/incomplete", HttpResponse::ok(vm3test::encodeVersionsAnswer(
                                    1, {{"stable", 5, "5"}, {"beta", 6, QByteArray(), false}})));
    // Half the answer is sent under a Content-Length for all of it, so the transfer fails.
    server.route("/cut", HttpResponse::cutOff(answer, answer.size() / 2));
    server.route("/error", HttpResponse::withStatus(500, answer));

    // Each path gets a new checker, and each must emit exactly once with an empty hash: never
    // silence and never two emissions.
    for (const QString path : {"/missing", "/moved", "/html", "/empty", "/incomplete", "/cut", "/error"}) {
        const Outcome outcome = check(path);
        ASSERT_EQ(outcome.emissions.size(), 1) << path.toStdString();
        EXPECT_TRUE(outcome.emissions.first().isEmpty()) << path.toStdString();
        EXPECT_TRUE(outcome.fromMainThread);
    }
    EXPECT_EQ(server.requestCount("/target"), 0) << "the redirect must not be followed";
}

TEST_F(UpdateCheckerTest, BusyOrClosingServerIsAskedAgainUpToFiveTimesAndADefiniteAnswerOnce)
{
    const QByteArray answer = vm3test::encodeVersionsAnswer(1, {{"stable", 5, "5"}});
    // A 503 with Retry-After, a dropped connection and a 429 each lead to another request. The
    // fourth request gets the answer, so one check sends four requests and emits once, with the
    // decoded hash.
    server.routeSequence("/busy", {HttpResponse::withStatus(503).withHeader("Retry-After", "1"), HttpResponse::drop(),
                                   HttpResponse::withStatus(429), HttpResponse::ok(answer)});
    const Outcome recovered = check("/busy");
    ASSERT_EQ(recovered.emissions.size(), 1);
    EXPECT_EQ(recovered.emissions.first().value("stable"), UpdateVersionPair("5", "5"));
    EXPECT_TRUE(recovered.fromMainThread);

    server.route("/down", HttpResponse::withStatus(503));
    server.route("/missing", HttpResponse::withStatus(404, answer));
    // A server that keeps answering 503 is asked five times and then yields one empty emission. A
    // 404 counts as definite and is asked only once.
    for (const auto &[path, requests] : {std::pair<QString, int>{"/down", 5}, {"/missing", 1}}) {
        const Outcome outcome = check(path);
        ASSERT_EQ(outcome.emissions.size(), 1) << path.toStdString();
        EXPECT_TRUE(outcome.emissions.first().isEmpty()) << path.toStdString();
        EXPECT_EQ(server.requestCount(path), requests) << path.toStdString();
    }
}

TEST_F(UpdateCheckerTest, RefusedConnectionGivesOneEmptyHash)
{
    // The URL is taken before close, so it names a port where nothing listens any more and the
    // connection is refused.
    const QUrl url = server.url("/vm3-client-2");
    server.close();
    Outcome outcome;
    QPointer<UpdateChecker> checker = new UpdateChecker;
    QObject::connect(checker, &UpdateChecker::update_available,
                     [&](const UpdateVersions &versions) { outcome.emissions.append(versions); });
    checker->startCheck(url);
    ASSERT_TRUE(vm3test::waitUntil([&] { return checker.isNull(); }));
    ASSERT_EQ(outcome.emissions.size(), 1);
    EXPECT_TRUE(outcome.emissions.first().isEmpty());
}

TEST_F(UpdateCheckerTest, SilentServerKeepsTheCheckPendingUntilTheConnectionEnds)
{
    // stall never answers, so only the end of the connection can finish the check.
    server.route("/vm3-client-2", HttpResponse::stall());
    int emissions = 0;
    QPointer<UpdateChecker> checker = new UpdateChecker;
    QObject::connect(checker, &UpdateChecker::update_available, [&](const UpdateVersions &versions) {
        ++emissions;
        EXPECT_TRUE(versions.isEmpty());
    });
    checker->startCheck(server.url("/vm3-client-2"));
    ASSERT_TRUE(vm3test::waitUntil([&] { return server.requestCount("/vm3-client-2") == 1; }));
    QTest::qWait(200); // a pause the checker has no business ending on its own
    EXPECT_EQ(emissions, 0);
    EXPECT_FALSE(checker.isNull());

    // Closes the server rather than aborting the connection, because the client resends a request
    // whose connection merely goes away.
    server.close();
    ASSERT_TRUE(vm3test::waitUntil([&] { return checker.isNull(); }));
    // The end of the connection counts as a failure: one empty emission, and then the checker
    // deletes itself.
    EXPECT_EQ(emissions, 1);
}

TEST_F(UpdateCheckerTest, DownloaderDeliversTheBodyOnItsOwnersThreadAndDeletesItself)
{
    server.route("/body", HttpResponse::ok("payload"));
    server.route("/gone", HttpResponse::withStatus(410, "payload of an error"));
    for (const QString path : {"/body", "/gone"}) {
        QList<QByteArray> deliveries;
        bool onMainThread = true;
        // The downloader is used on its own here, with no checker around it, and it is started
        // explicitly.
        QPointer<HTTPDownloader> downloader = new HTTPDownloader(QNetworkRequest(server.url(path)));
        QObject::connect(downloader, &HTTPDownloader::download_available, [&](const QByteArray &data) {
            deliveries.append(data);
            onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
        });
        downloader->start();
        ASSERT_TRUE(vm3test::waitUntil([&] { return downloader.isNull(); })) << path.toStdString();
        ASSERT_EQ(deliveries.size(), 1);
        // A 410 answer delivers an empty array even though the server sent a body, so an error
        // page never reaches the caller as data.
        EXPECT_EQ(deliveries.first(), path == "/body" ? QByteArray("payload") : QByteArray());
        EXPECT_TRUE(onMainThread);
    }
}

// 0, 1 and 2 select "stable", "beta" and "alpha". The key "3" is never consulted, and any other
// number gives a default-constructed pair.
TEST(VersionForChannel, MapsChannelNumbersToNames)
{
    UpdateVersions versions;
    versions.insert("stable", {"1", "one"});
    versions.insert("beta", {"2", "two"});
    versions.insert("alpha", {"3", "three"});
    versions.insert("3", {"4", "four"});
    EXPECT_EQ(versionForChannel(versions, 0), UpdateVersionPair("1", "one"));
    EXPECT_EQ(versionForChannel(versions, 1), UpdateVersionPair("2", "two"));
    EXPECT_EQ(versionForChannel(versions, 2), UpdateVersionPair("3", "three"));
    for (int outside : {-1, 3, 100})
        EXPECT_EQ(versionForChannel(versions, outside), UpdateVersionPair()) << outside;

    UpdateVersions onlyStable;
    onlyStable.insert("stable", {"1", "one"});
    // A number in range whose name is absent also gives the default pair, and its first member
    // compares equal to an empty string.
    EXPECT_EQ(versionForChannel(onlyStable, 1), UpdateVersionPair());
    EXPECT_EQ(versionForChannel(onlyStable, 1).first, QString(""));
}

TEST(UpdateVersionsType, IsRegisteredUnderItsName)
{
    registerUpdateVersionsMetaType();
    // Looking the type up by name matches only if registration used exactly the name
    // "UpdateVersions".
    EXPECT_EQ(QMetaType::type("UpdateVersions"), qMetaTypeId<UpdateVersions>());
}

} // namespace
