// The nginx fixture: serves a folder at a free port, logs range requests,
// takes extra configuration, restarts on the same port and stops for good.
#include "nginxserver.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

using namespace vm3test;

namespace {

// Holds the outcome of one request; status stays 0 when no HTTP reply arrived, as on a refused
// connection, so error is what tells that case apart.
struct Fetched {
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// Sends one GET and blocks in a local event loop until the reply finishes or 30 seconds pass; an
// empty range sends no Range header, while "bytes=10-19" asks for the ten bytes at offsets 10
// through 19.
Fetched fetch(const QString &url, const QByteArray &range = QByteArray())
{
    // Each call has its own manager, which lives only for this call.
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    if (!range.isEmpty())
        request.setRawHeader("Range", range);
    QNetworkReply *reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The timer keeps a hung server from blocking the test for good; on timeout the reply is read
    // unfinished, so status and body may come back empty.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    Fetched result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.error = reply->error();
    // The reply is deleted here, while the manager that made it still exists.
    delete reply;
    return result;
}

// SetUp skips every test of the fixture when nginx is missing, writes a 1000-byte file with a
// space in its name under 1/client and roots the server at the temporary folder; each test starts
// the server itself, so it can add configuration first.
class NginxServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (NginxServer::executable().isEmpty())
            GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(m_Root.isValid());
        ASSERT_TRUE(writeBytes(m_Root.path() + "/1/client/a file.bin", m_Content));
        m_Server.setRoot(m_Root.path());
    }

    QTemporaryDir m_Root;
    NginxServer m_Server;
    // 20 characters repeated 50 times: 1000 bytes.
    const QByteArray m_Content = QByteArray("0123456789abcdefghij").repeated(50);
};

TEST_F(NginxServerTest, ServesFilesAndLogsRangeRequests)
{
    ASSERT_TRUE(m_Server.start()) << m_Server.errorString().toStdString();
    EXPECT_NE(m_Server.port(), 0);

    // The space is percent-encoded in the URL but expected decoded in the log below.
    const Fetched whole = fetch(m_Server.baseUrl() + "/1/client/a%20file.bin");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, m_Content);
    const Fetched part = fetch(m_Server.baseUrl() + "/1/client/a%20file.bin", "bytes=10-19");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, m_Content.mid(10, 10));
    EXPECT_EQ(fetch(m_Server.baseUrl() + "/1/client/missing").status, 404);

    // One log entry per fetch above, in the same order; waiting for all three keeps the read from
    // racing the server's log writes.
    ASSERT_TRUE(m_Server.waitForLogEntries(3));
    const QList<NginxLogEntry> log = m_Server.accessLog();
    ASSERT_EQ(log.size(), 3);
    EXPECT_EQ(log[0].path, "/1/client/a file.bin");
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_TRUE(log[0].range.isEmpty());
    EXPECT_EQ(log[0].bodyBytes, m_Content.size());
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].range, "bytes=10-19");
    EXPECT_EQ(log[1].bodyBytes, 10);
    EXPECT_EQ(log[2].status, 404);
}

TEST_F(NginxServerTest, TakesExtraServerConfiguration)
{
    // Added before start, so the extra location is part of the configuration the server starts
    // with.
    m_Server.addServerLines("location = /hello { return 200 \"hello from nginx\"; }");
    ASSERT_TRUE(m_Server.start()) << m_Server.errorString().toStdString();
    const Fetched hello = fetch(m_Server.baseUrl() + "/hello");
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body, "hello from nginx");
}

TEST_F(NginxServerTest, RestartKeepsPortAndLogAndStopEndsServing)
{
    ASSERT_TRUE(m_Server.start()) << m_Server.errorString().toStdString();
    const quint16 port = m_Server.port();
    EXPECT_EQ(fetch(m_Server.baseUrl() + "/1/client/a%20file.bin").status, 200);

    // Once stopped, the port refuses connections, so the next fetch gets no HTTP status at all.
    m_Server.stop();
    EXPECT_FALSE(m_Server.isRunning());
    const Fetched refused = fetch(m_Server.baseUrl() + "/1/client/a%20file.bin");
    EXPECT_EQ(refused.error, QNetworkReply::ConnectionRefusedError);

    ASSERT_TRUE(m_Server.start()) << m_Server.errorString().toStdString();
    // A restart on the same port keeps baseUrl valid.
    EXPECT_EQ(m_Server.port(), port);
    EXPECT_EQ(fetch(m_Server.baseUrl() + "/1/client/a%20file.bin").status, 200);
    // The refused fetch leaves no entry, so two entries means the log kept the one from before the
    // stop.
    EXPECT_TRUE(m_Server.waitForLogEntries(2));
}

TEST_F(NginxServerTest, RejectedConfigurationFailsWithNginxMessage)
{
    // nginx rejects the unknown directive; start must fail, pass nginx's own message on through
    // errorString and leave no server running.
    m_Server.addServerLines("no_such_directive on;");
    EXPECT_FALSE(m_Server.start());
    EXPECT_TRUE(m_Server.errorString().contains("no_such_directive")) << m_Server.errorString().toStdString();
    EXPECT_FALSE(m_Server.isRunning());
}

} // namespace
