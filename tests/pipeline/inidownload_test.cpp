// The product ini step: which files it fetches (nothing, the signature only,
// or everything is cached), the names per step, the weights, verification of
// the demo-signed ini, and removal of cached files that fail verification so
// that the next run fetches them again.
#include "packedfiles.h"
#include "crypto.h"
#include "inidownloadtaskspecification.h"
#include "signingtools.h"
#include "taskprobe.h"
#include "testconfiguration.h"
#include "testhttpserver.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

constexpr int kVersion = 815;

const QByteArray kIni = "[client]\n"
                        "Velmorine.dylib._lzma2_=aa::10::bb::20::Velmorine.dylib\n"
                        "[delete]\n"
                        "old.txt=1\n";

class IniDownloadTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { initCrypto(); }

    void SetUp() override
    {
        ASSERT_TRUE(m_Server.listen());
        // The publisher's side: the ini, its demo-key signature and its packed form.
        ASSERT_TRUE(writeBytes(m_Published.path() + "/p.ini", kIni));
        ASSERT_TRUE(signWithDemoKey(m_Published.path() + "/p.ini"));
        m_Signature = readBytes(m_Published.path() + "/p.ini.sig");
        ASSERT_EQ(m_Signature.size(), 128);
        m_Packed = plainContainer(kIni);
        ASSERT_FALSE(m_Packed.isEmpty());
    }

    void publish(const QString &iniName)
    {
        m_Server.route(remote(iniName + "._lzma2_"), HttpResponse::ok(m_Packed));
        m_Server.route(remote(iniName + ".sig"), HttpResponse::ok(m_Signature));
    }

    static QString remote(const QString &name) { return "/images/" + QString::number(kVersion) + "/" + name; }
    QString temp(const QString &name) const { return m_Temp.path() + "/" + name; }

    // Runs the step for the given flag; subtask weights end up in weights.
    qint32 runStep(int clientUpdate, TaskProbe **probeOut = nullptr, QList<qreal> *weights = nullptr)
    {
        m_Config = makeConfiguration(clientUpdate, kVersion, m_Temp.path(), m_Temp.path(),
                                     m_Server.baseUrl() + "/images/");
        auto *task = new IniDownloadTaskSpecification(&m_Network, m_Config.get(), &m_Owner, 0.1);
        auto *probe = new TaskProbe(task);
        probe->setParent(&m_Owner);
        const qint32 state = probe->run();
        if (weights) {
            weights->clear();
            for (TaskSpecification *sub : task->subtasks())
                *weights << sub->weight();
        }
        if (probeOut)
            *probeOut = probe;
        return state;
    }

    QTemporaryDir m_Temp;
    QTemporaryDir m_Published;
    TestHttpServer m_Server;
    QNetworkAccessManager m_Network;
    std::unique_ptr<Configuration> m_Config;
    QObject m_Owner;
    QByteArray m_Signature;
    QByteArray m_Packed;
};

} // namespace

TEST_F(IniDownloadTest, NamesDependOnTheStep)
{
    EXPECT_EQ(IniDownloadTaskSpecification::iniName(1), "vm3_client_macosx.ini");
    EXPECT_EQ(IniDownloadTaskSpecification::packedName(1), "vm3_client_macosx.ini._lzma2_");
    EXPECT_EQ(IniDownloadTaskSpecification::signatureName(1), "vm3_client_macosx.ini.sig");
    EXPECT_EQ(IniDownloadTaskSpecification::iniName(0), "update_macosx.ini");
    EXPECT_EQ(IniDownloadTaskSpecification::packedName(0), "update_macosx.ini._lzma2_");
    EXPECT_EQ(IniDownloadTaskSpecification::signatureName(0), "update_macosx.ini.sig");
}

TEST_F(IniDownloadTest, NothingCachedFetchesUnpacksAndVerifies)
{
    for (int step : {1, 0}) {
        SCOPED_TRACE(step);
        const QString ini = IniDownloadTaskSpecification::iniName(step);
        publish(ini);
        TaskProbe *probe = nullptr;
        QList<qreal> weights;
        ASSERT_EQ(runStep(step, &probe, &weights), TaskSpecification::TASK_FINISHED)
            << probe->messages.join('\n').toStdString();
        EXPECT_EQ(readBytes(temp(ini)), kIni);
        EXPECT_EQ(readBytes(temp(ini + ".sig")), m_Signature);
        EXPECT_TRUE(QFile::exists(temp(ini + "._lzma2_")));
        EXPECT_EQ(m_Server.requestCount(remote(ini + "._lzma2_")), 1);
        EXPECT_EQ(m_Server.requestCount(remote(ini + ".sig")), 1);
        ASSERT_EQ(weights.size(), 4);
        EXPECT_DOUBLE_EQ(weights[0], 0.3333);
        EXPECT_DOUBLE_EQ(weights[1], 1.0);
        EXPECT_DOUBLE_EQ(weights[2], 0.3333);
        EXPECT_NEAR(weights[3], 0.3334, 1e-9);
        EXPECT_EQ(probe->messages.first(), "Download / check product ini");
        EXPECT_TRUE(probe->messages.contains("Downloading " + ini + "._lzma2_ finished"));
        EXPECT_TRUE(probe->messages.contains("Downloading " + ini + ".sig finished"));
    }
    EXPECT_EQ(m_Server.requestCount(remote("vm3_client_macosx.ini._lzma2_")), 1) << "no prefix in the updater step";
}

TEST_F(IniDownloadTest, CachedFilesAreNotFetchedAgain)
{
    const QString ini = IniDownloadTaskSpecification::iniName(1);
    publish(ini);

    ASSERT_TRUE(writeBytes(temp(ini + ".sig"), m_Signature));
    QList<qreal> weights;
    ASSERT_EQ(runStep(1, nullptr, &weights), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(m_Server.requestCount(remote(ini + "._lzma2_")), 1);
    EXPECT_EQ(m_Server.requestCount(remote(ini + ".sig")), 0);
    ASSERT_EQ(weights.size(), 3);
    EXPECT_NEAR(weights[2], 0.6667, 1e-9);

    ASSERT_EQ(runStep(1, nullptr, &weights), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(m_Server.requestCount(), 1) << "with ini and signature present only the check runs";
    EXPECT_EQ(weights, QList<qreal>{1.0});
}

TEST_F(IniDownloadTest, CachedIniFailingVerificationFailsThisRunAndIsFetchedFreshByTheNext)
{
    const QString ini = IniDownloadTaskSpecification::iniName(1);
    publish(ini);
    QByteArray tampered = kIni;
    tampered.replace("old.txt=1", "old.txt=2");
    ASSERT_TRUE(writeBytes(temp(ini), tampered));
    ASSERT_TRUE(writeBytes(temp(ini + "._lzma2_"), "an old packed file"));
    ASSERT_TRUE(writeBytes(temp(ini + ".sig"), m_Signature));

    TaskProbe *probe = nullptr;
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(m_Server.requestCount(), 0) << "the cached files are used as they are";
    EXPECT_EQ(probe->messages, QStringList({"Download / check product ini", "Signature check failed for " + temp(ini),
                                            "Could not verify the product ini file. Aborting"}));
    EXPECT_GE(probe->m_Canceled, 1);
    for (const QString &name : {ini, ini + "._lzma2_", ini + ".sig"})
        EXPECT_FALSE(QFile::exists(temp(name))) << name.toStdString() << " must not be reused by the next run";

    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FINISHED) << probe->messages.join('\n').toStdString();
    EXPECT_EQ(readBytes(temp(ini)), kIni);
    EXPECT_EQ(m_Server.requestCount(), 2);
}

TEST_F(IniDownloadTest, BadSignatureOnTheServerFailsTheStep)
{
    const QString ini = IniDownloadTaskSpecification::iniName(1);
    m_Server.route(remote(ini + "._lzma2_"), HttpResponse::ok(m_Packed));
    struct Case
    {
        const char *what;
        QByteArray signature;
    };
    QByteArray flipped = m_Signature;
    flipped[17] = char(flipped[17] ^ 0x04);
    for (const Case &c : {Case{"flipped byte", flipped}, Case{"wrong length", m_Signature.left(100)},
                          Case{"another key's signature", QByteArray(128, '\x5a')}}) {
        m_Server.route(remote(ini + ".sig"), HttpResponse::ok(c.signature));
        TaskProbe *probe = nullptr;
        ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED) << c.what;
        EXPECT_EQ(probe->messages.mid(probe->messages.size() - 2),
                  QStringList({"Signature check failed for " + temp(ini),
                               "Could not verify the product ini file. Aborting"}))
            << c.what;
    }
}

TEST_F(IniDownloadTest, FailedDownloadOrUnpackStopsTheStepBeforeTheCheck)
{
    const QString ini = IniDownloadTaskSpecification::iniName(1);
    m_Server.route(remote(ini + "._lzma2_"), HttpResponse::withStatus(404));
    TaskProbe *probe = nullptr;
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(probe->messages.contains("Unable to download " + ini + "._lzma2_"));
    EXPECT_EQ(m_Server.requestCount(remote(ini + ".sig")), 0);
    EXPECT_FALSE(probe->messages.join('\n').contains("Signature check failed"));

    m_Server.route(remote(ini + "._lzma2_"), HttpResponse::ok("not a container"));
    m_Server.route(remote(ini + ".sig"), HttpResponse::ok(m_Signature));
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(probe->messages.last(),
              QString("Could not unpack '%1' to '%2'").arg(temp(ini + "._lzma2_"), temp(ini)));
    EXPECT_EQ(m_Server.requestCount(remote(ini + ".sig")), 0);
}
