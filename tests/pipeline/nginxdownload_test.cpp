// Downloads against nginx on 127.0.0.1: an interrupted transfer resumes with a
// range request for only the missing bytes (as the server's access log
// shows), and https with certificates of an authority the test makes, trusted
// the way the updater trusts its compiled-in authorities, with every check on.
#include "configuration.h"
#include "crypto.h"
#include "downloadtaskspecification.h"
#include "networksettings.h"
#include "nginxserver.h"
#include "sha512.h"
#include "signalwait.h"
#include "signingtools.h"
#include "taskprobe.h"
#include "testauthority.h"
#include "testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <iostream>
#include <utility>

using namespace vm3test;

namespace {

constexpr qint32 kVersion = 9;

class NginxDownloadTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { initCrypto(); }

    void SetUp() override
    {
        if (NginxServer::executable().isEmpty())
            GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(m_Temp.isValid());
        ASSERT_TRUE(QDir().mkpath(served("")));
        m_Nginx.setRoot(m_Temp.filePath("www"));
    }

    QString served(const QString &name) const
    {
        return m_Temp.filePath("www/images/" + QString::number(kVersion) + "/" + name);
    }
    QString local(const QString &name) const { return m_Temp.filePath(name); }

    void startServer()
    {
        ASSERT_TRUE(m_Nginx.start()) << m_Nginx.errorString().toStdString();
        Configuration::setChannelBaseUrl(m_Nginx.baseUrl() + "/images/");
    }

    DownloadTaskSpecification *download(const QString &name, qint64 size, const QString &hash = QString())
    {
        auto *task = new DownloadTaskSpecification(&m_Network, name, kVersion, local(name), size, &m_Owner, 1.0);
        task->setExpectedHash(hash);
        return task;
    }

    QTemporaryDir m_Temp;
    NginxServer m_Nginx;
    QNetworkAccessManager m_Network;
    QObject m_Owner;
};

} // namespace

TEST_F(NginxDownloadTest, InterruptedTransferResumesWithOnlyTheMissingBytes)
{
    const QByteArray body = patternBytes(0, 4 * 1024 * 1024, 21);
    ASSERT_TRUE(writeBytes(served("big.bin"), body));
    // Slow enough to interrupt part-way, whatever the machine.
    m_Nginx.addServerLines("limit_rate 2m;");
    startServer();

    // The first run ends (as by a crash: the task is gone) part-way through.
    auto *first = download("big.bin", body.size(), Sha512::hexOf(body));
    first->execute();
    ASSERT_TRUE(waitUntil([&] { return first->bytesReceived() >= body.size() / 2; }));
    delete first;
    const qint64 onDisk = QFileInfo(local("big.bin") + DownloadTaskSpecification::kPartialSuffix).size();
    ASSERT_GE(onDisk, body.size() / 2);
    ASSERT_LT(onDisk, body.size());
    EXPECT_FALSE(QFile::exists(local("big.bin")));

    // The next run asks for the rest only.
    auto *second = download("big.bin", body.size(), Sha512::hexOf(body));
    TaskProbe probe(second);
    ASSERT_EQ(probe.run(), TaskSpecification::TASK_FINISHED) << probe.messages.join('\n').toStdString();
    EXPECT_EQ(readBytes(local("big.bin")), body);
    ASSERT_TRUE(m_Nginx.waitForLogEntries(2));
    QList<NginxLogEntry> log = m_Nginx.accessLog();
    ASSERT_EQ(log.size(), 2);
    // nginx may log the interrupted request only after the resumed one.
    if (!log[0].range.isEmpty())
        std::swap(log[0], log[1]);
    EXPECT_TRUE(log[0].range.isEmpty());
    const NginxLogEntry &resumed = log[1];
    EXPECT_EQ(resumed.range, "bytes=" + QByteArray::number(onDisk) + "-");
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed.bodyBytes, body.size() - onDisk);
    std::cout << "resumed at byte " << onDisk << " of " << body.size() << ", fetched " << resumed.bodyBytes
              << " bytes more\n";
}

TEST_F(NginxDownloadTest, HttpsChecksTheCertificateAndACertificateErrorIsAFailedAttempt)
{
    ASSERT_TRUE(QSslSocket::supportsSsl()) << "Qt finds no OpenSSL (scripts/setup.sh installs libssl3)";
    const QString certs = m_Temp.filePath("certs");
    ASSERT_TRUE(QDir().mkpath(certs));
    TestAuthority trusted(certs, "trusted-ca");
    TestAuthority stranger(certs, "unknown-ca");
    ASSERT_TRUE(trusted.isValid() && stranger.isValid());
    // Trusted as the updater trusts its compiled-in authorities.
    EXPECT_EQ(NetworkSettings::trustCertificateAuthorities(readBytes(trusted.certificate())), 1);

    const QByteArray body = patternBytes(0, 300000, 22);
    ASSERT_TRUE(writeBytes(served("f.bin"), body));
    struct Case {
        const char *what;
        QString certificate; // base path of .pem and .key
        const char *problem; // part of the failure reason; null: the download succeeds
    };
    const Case cases[] = {
        {"certificate for this address", trusted.issue("good", "IP:127.0.0.1"), nullptr},
        {"certificate for another name", trusted.issue("wrong-name", "DNS:wrong.example"), "host name"},
        {"certificate of an unknown authority", stranger.issue("stranger", "IP:127.0.0.1"), "issuer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.certificate.isEmpty());
        NginxServer server;
        server.setRoot(m_Temp.filePath("www"));
        server.enableTls(c.certificate + ".pem", c.certificate + ".key");
        ASSERT_TRUE(server.start()) << server.errorString().toStdString();
        ASSERT_TRUE(server.baseUrl().startsWith("https://"));
        Configuration::setChannelBaseUrl(server.baseUrl() + "/images/");
        QFile::remove(local("f.bin"));

        auto *task = download("f.bin", body.size(), Sha512::hexOf(body));
        TaskProbe probe(task);
        const qint32 state = probe.run();
        const QString all = probe.messages.join('\n');
        if (!c.problem) {
            EXPECT_EQ(state, TaskSpecification::TASK_FINISHED) << all.toStdString();
            EXPECT_EQ(readBytes(local("f.bin")), body);
            continue;
        }
        EXPECT_EQ(state, TaskSpecification::TASK_FAILED);
        EXPECT_FALSE(QFile::exists(local("f.bin")));
        // Each failed attempt but the last is followed by the notice of the next one.
        ASSERT_EQ(probe.messages.size(), 1 + 5 + 4 + 1) << all.toStdString();
        for (int attempt = 1; attempt <= 5; ++attempt) {
            const QString reason = probe.messages[2 * attempt - 1];
            EXPECT_TRUE(reason.startsWith("Certificate check failed for f.bin: ")) << reason.toStdString();
            EXPECT_TRUE(reason.contains(c.problem)) << reason.toStdString();
            if (attempt < 5) {
                EXPECT_TRUE(probe.messages[2 * attempt].startsWith("Retrying f.bin in "));
            }
        }
        EXPECT_EQ(probe.messages.last(), "Unable to download f.bin");
        // Nothing was served: no request got past the handshake.
        EXPECT_TRUE(server.accessLog().isEmpty());
    }
}
