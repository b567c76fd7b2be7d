// The product ini step: which files it fetches (nothing, the signature only,
// or everything is cached), the names per step, the weights, verification of
// the demo-signed ini, and removal of cached files that fail verification so
// that the next run fetches them again.
#include "inidownloadtaskspecification.h"
#include "inistepfixture.h"
#include "packedfiles.h"
#include "releasenames.h"
#include "signatureset.h"
#include "signingtools.h"
#include "testconfiguration.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

// Compared byte for byte after unpacking, and tampered by changing "old.txt=1".
const QByteArray kIni = "[client]\n"
                        "Velmorine.dylib._lzma2_=aa::10::bb::20::Velmorine.dylib\n"
                        "[delete]\n"
                        "old.txt=1\n";

class IniDownloadTest : public IniStepTest
{
protected:
    void SetUp() override
    {
        IniStepTest::SetUp();
        m_Ini = sign(kIni);
        // The set-up stops at once if signing gives no 128-byte signature or no packed file.
        ASSERT_EQ(m_Ini.signature.size(), 128);
        ASSERT_FALSE(m_Ini.packed.isEmpty());
    }

    // Serves the packed ini and its signature under the given name.
    void publish(const QString &iniName) { serve(iniName, m_Ini); }

    QString temp(const QString &name) const { return m_Temp.path() + "/" + name; }

    // Runs the step for the given flag in the one temporary folder of the
    // test, so that what a run leaves is cached for the next; subtask weights
    // end up in weights.
    qint32 runStep(int clientUpdate, TaskProbe **probeOut = nullptr, QList<qreal> *weights = nullptr)
    {
        TaskProbe *probe = nullptr;
        // Passes the test's single temporary folder, so files cached by one call are seen by the
        // next.
        const qint32 state = IniStepTest::runStep(clientUpdate, m_Temp.path(), &probe);
        if (weights) {
            // Cleared first, so weights from an earlier call do not stay in the list.
            weights->clear();
            // The probe's task is the ini step itself, whose subtasks are the download, unpack and
            // check tasks.
            for (TaskSpecification *sub : static_cast<IniDownloadTaskSpecification *>(probe->task())->subtasks())
                *weights << sub->weight();
        }
        if (probeOut)
            *probeOut = probe;
        return state;
    }

    QTemporaryDir m_Temp;
    Published m_Ini;
};

} // namespace

TEST_F(IniDownloadTest, NothingCachedFetchesUnpacksAndVerifies)
{
    for (int step : {1, 0}) {
        SCOPED_TRACE(step);
        // The file name depends on the step, so each pass fetches and caches its own files.
        const QString ini = vm3release::productIniName(vm3test::stepOf(step));
        publish(ini);
        TaskProbe *probe = nullptr;
        QList<qreal> weights;
        ASSERT_EQ(runStep(step, &probe, &weights), TaskSpecification::TASK_FINISHED)
            << probe->messages.join('\n').toStdString();
        EXPECT_EQ(readBytes(temp(ini)), kIni);
        EXPECT_EQ(readBytes(temp(ini + ".sig")), m_Ini.signature);
        EXPECT_TRUE(QFile::exists(temp(ini + "._lzma2_")));
        EXPECT_EQ(m_Server.requestCount(remote(ini + "._lzma2_")), 1);
        EXPECT_EQ(m_Server.requestCount(remote(ini + ".sig")), 1);
        // A release signed by one key has no extra signatures: asked for, not there, not needed.
        EXPECT_EQ(m_Server.requestCount(remote(ini + ".sigs")), 1);
        EXPECT_FALSE(QFile::exists(temp(ini + ".sigs")));
        ASSERT_EQ(weights.size(), 5);
        // Five subtasks when nothing is cached; 0.3333 + 0.3333 + 0.3334 is exactly 1.0.
        EXPECT_DOUBLE_EQ(weights[0], 0.3333);
        EXPECT_DOUBLE_EQ(weights[1], 1.0);
        EXPECT_DOUBLE_EQ(weights[2], 0.0);
        EXPECT_DOUBLE_EQ(weights[3], 0.3333);
        EXPECT_NEAR(weights[4], 0.3334, 1e-9);
        EXPECT_EQ(probe->messages.first(), "Download / check product ini");
        EXPECT_TRUE(probe->messages.contains("Downloading " + ini + "._lzma2_ finished"));
        EXPECT_TRUE(probe->messages.contains("Downloading " + ini + ".sig finished"));
    }
    EXPECT_EQ(m_Server.requestCount(remote("vm3_client_macosx.ini._lzma2_")), 1) << "no prefix in the updater step";
}

TEST_F(IniDownloadTest, CachedFilesAreNotFetchedAgain)
{
    const QString ini = vm3release::productIniName(UpdateStep::Client);
    publish(ini);

    // Only the signature is cached, so only the packed ini is fetched.
    ASSERT_TRUE(writeBytes(temp(ini + ".sig"), m_Ini.signature));
    QList<qreal> weights;
    ASSERT_EQ(runStep(1, nullptr, &weights), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(m_Server.requestCount(remote(ini + "._lzma2_")), 1);
    EXPECT_EQ(m_Server.requestCount(remote(ini + ".sig")), 0);
    ASSERT_EQ(weights.size(), 3);
    // Three subtasks this time, the last weighing 0.6667.
    EXPECT_NEAR(weights[2], 0.6667, 1e-9);

    ASSERT_EQ(runStep(1, nullptr, &weights), TaskSpecification::TASK_FINISHED);
    // The server count is never reset, so the single request is the packed ini from the first run.
    EXPECT_EQ(m_Server.requestCount(), 1) << "with ini and signature present only the check runs";
    EXPECT_EQ(weights, QList<qreal>{1.0});
}

TEST_F(IniDownloadTest, CachedIniFailingVerificationFailsThisRunAndIsFetchedFreshByTheNext)
{
    const QString ini = vm3release::productIniName(UpdateStep::Client);
    publish(ini);
    QByteArray tampered = kIni;
    tampered.replace("old.txt=1", "old.txt=2");
    ASSERT_TRUE(writeBytes(temp(ini), tampered));
    ASSERT_TRUE(writeBytes(temp(ini + "._lzma2_"), "an old packed file"));
    ASSERT_TRUE(writeBytes(temp(ini + ".sig"), m_Ini.signature));

    TaskProbe *probe = nullptr;
    // Every cached file is present, so the run checks the tampered ini without fetching.
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(m_Server.requestCount(), 0) << "the cached files are used as they are";
    EXPECT_EQ(probe->messages, QStringList({"Download / check product ini", "Signature check failed for " + temp(ini),
                                            "Could not verify the product ini file. Aborting"}));
    // The failed check cancels the step as well as failing it.
    EXPECT_GE(probe->m_Canceled, 1);
    for (const QString &name : {ini, ini + "._lzma2_", ini + ".sig"})
        EXPECT_FALSE(QFile::exists(temp(name))) << name.toStdString() << " must not be reused by the next run";

    // A stale extra signature file goes with them.
    ASSERT_TRUE(writeBytes(temp(ini), tampered));
    ASSERT_TRUE(writeBytes(temp(ini + ".sig"), m_Ini.signature));
    ASSERT_TRUE(writeBytes(temp(ini + ".sigs"), "left by an earlier run"));
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(m_Server.requestCount(), 0);
    for (const QString &name : {ini, ini + ".sig", ini + ".sigs"})
        EXPECT_FALSE(QFile::exists(temp(name))) << name.toStdString() << " must not be reused by the next run";

    // Nothing usable is cached now, so the third run fetches all over again and passes.
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FINISHED) << probe->messages.join('\n').toStdString();
    EXPECT_EQ(readBytes(temp(ini)), kIni);
    EXPECT_EQ(m_Server.requestCount(), 3) << "packed ini, extra signatures, signature";
}

TEST_F(IniDownloadTest, BadSignatureOnTheServerFailsTheStep)
{
    const QString ini = vm3release::productIniName(UpdateStep::Client);
    m_Server.route(remote(ini + "._lzma2_"), HttpResponse::ok(m_Ini.packed));
    struct Case {
        const char *what;
        QByteArray signature;
    };
    QByteArray flipped = m_Ini.signature;
    // One bit flipped in a valid signature.
    flipped[17] = char(flipped[17] ^ 0x04);
    // A changed signature, a truncated one, and 128 constant bytes that match no key.
    for (const Case &c : {Case{"flipped byte", flipped}, Case{"wrong length", m_Ini.signature.left(100)},
                          Case{"another key's signature", QByteArray(128, '\x5a')}}) {
        m_Server.route(remote(ini + ".sig"), HttpResponse::ok(c.signature));
        TaskProbe *probe = nullptr;
        ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED) << c.what;
        // Only the last two messages are compared, since the download messages come before them.
        EXPECT_EQ(
            probe->messages.mid(probe->messages.size() - 2),
            QStringList({"Signature check failed for " + temp(ini), "Could not verify the product ini file. Aborting"}))
            << c.what;
    }
}

TEST_F(IniDownloadTest, FailedDownloadOrUnpackStopsTheStepBeforeTheCheck)
{
    const QString ini = vm3release::productIniName(UpdateStep::Client);
    // A 404 on the packed ini ends the step before the signature is asked for.
    m_Server.route(remote(ini + "._lzma2_"), HttpResponse::withStatus(404));
    TaskProbe *probe = nullptr;
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(probe->messages.contains("Unable to download " + ini + "._lzma2_"));
    EXPECT_EQ(m_Server.requestCount(remote(ini + ".sig")), 0);
    EXPECT_FALSE(probe->messages.join('\n').contains("Signature check failed"));

    // A packed file that is not a container makes unpacking fail, and the last message names both
    // paths.
    m_Server.route(remote(ini + "._lzma2_"), HttpResponse::ok("not a container"));
    m_Server.route(remote(ini + ".sig"), HttpResponse::ok(m_Ini.signature));
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(probe->messages.last(), QString("Could not unpack '%1' to '%2'").arg(temp(ini + "._lzma2_"), temp(ini)));
    // Still zero across both runs: the signature is fetched only after a successful unpack.
    EXPECT_EQ(m_Server.requestCount(remote(ini + ".sig")), 0);
}

TEST_F(IniDownloadTest, ExtraSignaturesOfARotatingPublisherAreFetchedWithTheSignatureAndBounded)
{
    // Signed by the next key in .sig and by the demo key, which this
    // updater trusts, in .sigs: only a fetched .sigs lets the step pass.
    const QString ini = vm3release::productIniName(UpdateStep::Client);
    const QString signedIni = m_Published.path() + "/rotating.ini";
    ASSERT_TRUE(writeBytes(signedIni, kIni));
    const QString keys = m_Published.path() + "/keys";
    const QString next = writeKeyFile(keys, "next.der", nextPrivateKeyDer());
    const QString demo = writeKeyFile(keys, "demo.der", demoPrivateKeyDer());
    ASSERT_EQ(runVm3sign({"sign", next, signedIni}), 0);
    const QByteArray nextSignature = readBytes(signedIni + ".sig");
    ASSERT_EQ(runVm3sign({"sign", next, demo, signedIni}), 0);
    const QByteArray demoSignature = readBytes(signedIni + ".sig");
    ASSERT_EQ(runVm3sign({"sign", demo, signedIni}), 0);
    // Signing with demo alone must give the same .sig as the two-key run, so demoSignature is the
    // demo key's own signature.
    ASSERT_EQ(readBytes(signedIni + ".sig"), demoSignature);
    ASSERT_EQ(runVm3sign({"sign", demo, next, signedIni}), 0);
    const QByteArray extra = readBytes(signedIni + ".sigs");
    ASSERT_FALSE(extra.isEmpty());

    m_Server.route(remote(ini + "._lzma2_"), HttpResponse::ok(m_Ini.packed));
    m_Server.route(remote(ini + ".sig"), HttpResponse::ok(nextSignature));
    TaskProbe *probe = nullptr;
    // Only the next key's signature is served and no .sigs is routed, so nothing trusted is found.
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED) << "the next key's signature alone";
    // .sigs holds the next key's signature: still nothing this updater trusts.
    m_Server.route(remote(ini + ".sigs"), HttpResponse::ok(extra));
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED);

    QByteArray demoKeyed;
    {
        Bytes out;
        const QByteArray publicDer = demoPublicKeyDer();
        // Builds by hand a .sigs holding demoSignature under the key id of the demo public key.
        ASSERT_TRUE(vm3sign::encodeExtraSignatures({{vm3sign::keyIdOf(Bytes(publicDer.begin(), publicDer.end())),
                                                     Bytes(demoSignature.begin(), demoSignature.end())}},
                                                   out));
        demoKeyed = QByteArray(reinterpret_cast<const char *>(out.data()), int(out.size()));
    }
    m_Server.route(remote(ini + ".sigs"), HttpResponse::ok(demoKeyed));
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FINISHED) << probe->messages.join('\n').toStdString();
    // A .sigs that verifies is kept in the cache as served.
    EXPECT_EQ(readBytes(temp(ini + ".sigs")), demoKeyed);

    // No more than the form allows is taken.
    for (const QString &name : {ini, ini + "._lzma2_", ini + ".sig", ini + ".sigs"})
        QFile::remove(temp(name));
    m_Server.route(remote(ini + ".sigs"), HttpResponse::ok(QByteArray(1 << 20, 'x')));
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(probe->messages.join('\n').contains("is larger than")) << probe->messages.join('\n').toStdString();
    // The oversized .sigs is refused and not kept.
    EXPECT_FALSE(QFile::exists(temp(ini + ".sigs")));
}

TEST_F(IniDownloadTest, PackedIniUnpackingPastItsCapFailsBeforeAnyCheck)
{
    // A few hundred kilobytes served that would unpack to far more than any
    // product ini holds: refused at its declared size, nothing written, the
    // signature never fetched. An ini just below the cap still goes through.
    const QString ini = vm3release::productIniName(UpdateStep::Client);
    const int cap = int(IniDownloadTaskSpecification::kMaxUnpackedSize);
    QByteArray bomb = kIni;
    // Padded so the ini is exactly cap + 1 bytes long.
    bomb.append(QByteArray(cap + 1 - bomb.size(), ';'));
    const QByteArray packedBomb = plainContainer(bomb);
    ASSERT_FALSE(packedBomb.isEmpty());
    // The packed form stays small while its declared size is past the cap.
    ASSERT_LT(packedBomb.size(), 100 * 1024);
    m_Server.route(remote(ini + "._lzma2_"), HttpResponse::ok(packedBomb));
    m_Server.route(remote(ini + ".sig"), HttpResponse::ok(m_Ini.signature));

    TaskProbe *probe = nullptr;
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(probe->messages.contains(
        QString("'%1' unpacks to more than %2 bytes, more than such a file can hold; it is refused")
            .arg(temp(ini + "._lzma2_"))
            .arg(cap)))
        << probe->messages.join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(temp(ini))) << "nothing half-written";
    EXPECT_EQ(m_Server.requestCount(remote(ini + ".sig")), 0);

    // The largest ini allowed unpacks and reaches its check, which then fails
    // only for want of a matching signature.
    bomb.chop(1);
    m_Server.route(remote(ini + "._lzma2_"), HttpResponse::ok(plainContainer(bomb)));
    // The cached packed file is removed so the smaller one is fetched.
    QFile::remove(temp(ini + "._lzma2_"));
    ASSERT_EQ(runStep(1, &probe), TaskSpecification::TASK_FAILED);
    // The padded content differs from what was signed, so only the signature check fails.
    EXPECT_EQ(
        probe->messages.mid(probe->messages.size() - 2),
        QStringList({"Signature check failed for " + temp(ini), "Could not verify the product ini file. Aborting"}));
}
