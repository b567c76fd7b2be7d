// The loopback server that the network tests rely on must behave as scripted,
// or every download test built on it would prove nothing.
#include "signalwait.h"
#include "testhttpserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using vm3test::HttpResponse;
using vm3test::TestHttpServer;

namespace {

// What one GET produced, as gathered by fetch. status stays 0 when no status line arrived, and
// announcedLength stays -1 when the reply had no Content-Length header; the drop and lengthless
// tests rely on both.
struct Fetched {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QByteArray location;
    qint64 announcedLength = -1;
};

// Each test gets a fresh server and a fresh manager. The server must be listening, which SetUp
// asserts, before any route() or url() call makes sense.
class TestHttpServerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    // GETs a path and waits for the reply; the body is read as it arrives.
    Fetched fetch(const QString &path)
    {
        QNetworkReply *reply = manager.get(QNetworkRequest(server.url(path)));
        Fetched result;
        // Reading on every readyRead keeps the bytes that arrived before a failure. The lambda
        // captures result and reply by reference, which holds because fetch waits until the reply
        // has finished.
        QObject::connect(reply, &QNetworkReply::readyRead, [&] { result.body += reply->readAll(); });
        EXPECT_TRUE(vm3test::waitUntil([&] { return reply->isFinished(); }));
        // Picks up whatever is still buffered after the last readyRead that was handled.
        result.body += reply->readAll();
        result.error = reply->error();
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.location = reply->rawHeader("Location");
        result.announcedLength = reply->header(QNetworkRequest::ContentLengthHeader).isValid()
                                     ? reply->header(QNetworkRequest::ContentLengthHeader).toLongLong()
                                     : -1;
        // Deletion is deferred to the event loop, so the reply is only gone after a later event
        // pass.
        reply->deleteLater();
        return result;
    }

    TestHttpServer server;
    QNetworkAccessManager manager;
};

TEST_F(TestHttpServerTest, ServesBodiesStatusesAndRedirectsByPath)
{
    server.route("/a", HttpResponse::ok("alpha"));
    server.route("/missing", HttpResponse::withStatus(404, "nope"));
    server.route("/moved", HttpResponse::redirect("/a"));

    const Fetched a = fetch("/a");
    EXPECT_EQ(a.error, QNetworkReply::NoError);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "alpha");

    const Fetched missing = fetch("/missing");
    EXPECT_EQ(missing.error, QNetworkReply::ContentNotFoundError);
    EXPECT_EQ(missing.status, 404);

    const Fetched moved = fetch("/moved");
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.location, "/a");
    // After the redirect, the count for "/a" is still the one from the first fetch, because the
    // client reports the 302 itself and does not request its Location.
    EXPECT_EQ(server.requestCount("/a"), 1) << "a redirect must not be followed by the client by default";

    // An unrouted path answers 404. requestCount keys by path without the query, while requests()
    // keeps the full target. The total of four is "/a", "/missing", "/moved" and "/unrouted".
    EXPECT_EQ(fetch("/unrouted?x=1").status, 404);
    EXPECT_EQ(server.requestCount("/unrouted"), 1);
    EXPECT_EQ(server.requests().last().target, "/unrouted?x=1");
    EXPECT_EQ(server.requestCount(), 4);
}

TEST_F(TestHttpServerTest, CutOffAndDroppedConnectionsFailTheTransfer)
{
    const QByteArray body(10000, 'x');
    // cutOff announces all 10000 bytes in Content-Length but sends at most 1000 before closing, so
    // the client sees a short body and an error.
    server.route("/cut", HttpResponse::cutOff(body, 1000));
    server.route("/drop", HttpResponse::drop());

    const Fetched cut = fetch("/cut");
    EXPECT_NE(cut.error, QNetworkReply::NoError);
    EXPECT_EQ(cut.announcedLength, 10000);
    EXPECT_LE(cut.body.size(), 1000);

    const Fetched dropped = fetch("/drop");
    EXPECT_NE(dropped.error, QNetworkReply::NoError);
    // drop closes without sending any answer, so no status code is ever seen.
    EXPECT_EQ(dropped.status, 0);
}

TEST_F(TestHttpServerTest, StallsHoldTheConnectionUntilAborted)
{
    server.route("/stall", HttpResponse::stall());
    server.route("/half", HttpResponse::stallAfter(QByteArray(5000, 'y'), 100));

    // Aborting after part of the body fails the transfer.
    std::unique_ptr<QNetworkReply> half(manager.get(QNetworkRequest(server.url("/half"))));
    QByteArray received;
    QObject::connect(half.get(), &QNetworkReply::readyRead, [&] { received += half->readAll(); });
    // stallAfter sends 100 of the 5000 bytes and then holds the connection open, so exactly 100
    // bytes arrive and the reply stays unfinished.
    ASSERT_TRUE(vm3test::waitUntil([&] { return received.size() == 100; }));
    EXPECT_FALSE(half->isFinished());
    EXPECT_EQ(server.openConnections(), 1);
    // Ending the open connection is what fails the half-read transfer, and the open count then
    // falls to zero.
    server.abortConnections();
    ASSERT_TRUE(vm3test::waitUntil([&] { return half->isFinished(); }));
    EXPECT_NE(half->error(), QNetworkReply::NoError);
    EXPECT_EQ(server.openConnections(), 0);

    // A request that never got an answer is resent once by the client when its
    // connection goes away, so only closing the server ends it.
    std::unique_ptr<QNetworkReply> stalled(manager.get(QNetworkRequest(server.url("/stall"))));
    // Waits until the server has seen the request, so the checks that follow really show a pending
    // request and not one that was never sent.
    ASSERT_TRUE(vm3test::waitUntil([&] { return server.requestCount("/stall") == 1; }));
    EXPECT_FALSE(stalled->isFinished());
    EXPECT_EQ(server.openConnections(), 1);
    // Closes the whole server rather than aborting connections, because, as noted above, the
    // client would resend after only the connection goes away.
    server.close();
    ASSERT_TRUE(vm3test::waitUntil([&] { return stalled->isFinished(); }));
    EXPECT_NE(stalled->error(), QNetworkReply::NoError);
}

TEST_F(TestHttpServerTest, SequencesDelaysAndLengthlessBodies)
{
    // The answers are given in turn: 500 first, then "second" after a 200 ms delay. The third
    // fetch shows that the last entry keeps being used.
    server.routeSequence("/seq", {HttpResponse::withStatus(500), HttpResponse::ok("second").delayed(200)});
    EXPECT_EQ(fetch("/seq").status, 500);
    EXPECT_EQ(fetch("/seq").body, "second");
    EXPECT_EQ(fetch("/seq").body, "second") << "the last response repeats";
    EXPECT_EQ(server.requestCount("/seq"), 3);

    // With no Content-Length, the body ends only when the server closes, and the transfer still
    // counts as a success.
    server.route("/nolength", HttpResponse::ok("until close").withoutContentLength());
    const Fetched nolength = fetch("/nolength");
    EXPECT_EQ(nolength.error, QNetworkReply::NoError);
    EXPECT_EQ(nolength.body, "until close");
    EXPECT_EQ(nolength.announcedLength, -1);
}

TEST_F(TestHttpServerTest, LargeBodiesStreamFromGeneratorAndFile)
{
    // 6 MiB plus 123 bytes is an odd size, so any power-of-two chunking must hand over a short
    // final chunk.
    const qint64 size = 6 * 1024 * 1024 + 123;
    server.route("/big", HttpResponse::pattern(size, 7));
    const Fetched big = fetch("/big");
    EXPECT_EQ(big.error, QNetworkReply::NoError);
    EXPECT_EQ(big.announcedLength, size);
    ASSERT_EQ(big.body.size(), size);
    // EXPECT_TRUE rather than EXPECT_EQ keeps a mismatch from printing two arrays of several
    // megabytes.
    EXPECT_TRUE(big.body == vm3test::patternBytes(0, size, 7));
    // Any window of the pattern matches the whole stream.
    EXPECT_EQ(vm3test::patternBytes(4093, 17, 7), big.body.mid(4093, 17));
    // Different seeds must give different bytes, or the comparisons above could not tell one
    // pattern from another.
    EXPECT_NE(vm3test::patternBytes(0, 64, 7), vm3test::patternBytes(0, 64, 8));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The file is written and closed before it is routed, so the server streams the complete
    // content from disk.
    QFile file(dir.filePath("payload"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray content = vm3test::patternBytes(0, 300000, 1);
    file.write(content);
    file.close();
    server.route("/file", HttpResponse::file(file.fileName()));
    EXPECT_TRUE(fetch("/file").body == content);
}

} // namespace
