// The check task and its worker: SHA-512 against an expected digest, RSA
// signature of a ".sig" file, and what the task reports in which order.
#include "checksigfunc.h"
#include "checksignaturetaskspecification.h"
#include "crypto.h"
#include "sha512.h"
#include "signalwait.h"
#include "signatureset.h"
#include "signingtools.h"
#include "taskprobe.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

// Each test writes into its own temporary folder, and initCrypto runs once for the whole suite.
class CheckSignatureTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { initCrypto(); }
    QString path(const QString &name) const { return m_Dir.path() + "/" + name; }

    // Runs a check task; returns the ordered list of what it reported.
    QStringList runCheck(const QString &file, const QString &hash, bool failOnMismatch, qint32 *state = nullptr)
    {
        // The task gets m_Owner as its owner. OnMismatch decides whether a failed check ends as
        // finished or as canceled, as the tests below show.
        auto *task = new CheckSignatureTaskSpecification(file, hash,
                                                         failOnMismatch
                                                             ? CheckSignatureTaskSpecification::OnMismatch::Fail
                                                             : CheckSignatureTaskSpecification::OnMismatch::Finish,
                                                         &m_Owner, 0.4);
        // Signals are recorded in the order they are emitted, so a test checks both which events
        // came and their order.
        QStringList events;
        QObject::connect(task, &TaskSpecification::message, [&](const QString &m) { events << "message: " + m; });
        QObject::connect(task, &CheckSignatureTaskSpecification::checkDone,
                         [&, task](bool pass, CheckSignatureTaskSpecification *sender) {
                             // checkDone carries the task that emitted it, which must be this one.
                             EXPECT_EQ(sender, task);
                             events << QString("checkDone %1").arg(pass ? "true" : "false");
                         });
        QObject::connect(task, &TaskSpecification::finished, [&] { events << "finished"; });
        QObject::connect(task, &TaskSpecification::canceled, [&] { events << "canceled"; });
        TaskProbe probe(task);
        // run returns the state the task ended in, and it is copied out only when the caller
        // passes a pointer.
        const qint32 end = probe.run();
        if (state)
            *state = end;
        return events;
    }

    QTemporaryDir m_Dir;
    QObject m_Owner;
};

const QByteArray kContent = "Velmorine 3 library bytes\n";

} // namespace

TEST_F(CheckSignatureTest, Sha512DigestMatchesInEitherCaseButOnlyExactly)
{
    ASSERT_TRUE(writeBytes(path("f"), kContent));
    // Qt's digest, computed apart from the code under test, comes out in lower-case hex, and
    // Sha512::hexOf must agree with it.
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(kContent, QCryptographicHash::Sha512).toHex());
    EXPECT_EQ(Sha512::hexOf(kContent), digest);
    struct Case {
        const char *what;
        QString hash;
        bool match;
    };
    // SHA-512 gives 128 hex digits. Case may differ anywhere, but one digit fewer or more, or a
    // space on either side, must fail. The mixed case upper-cases only the first 64 digits.
    const Case cases[] = {
        {"lower case", digest, true},
        {"upper case", digest.toUpper(), true},
        {"mixed case", digest.left(64).toUpper() + digest.mid(64), true},
        {"one digit short", digest.left(127), false},
        {"one digit more", digest + "0", false},
        {"leading space", " " + digest, false},
        {"trailing space", digest + " ", false},
        {"another digest", Sha512::hexOf("other"), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CheckSigFunc(path("f"), c.hash).run(), c.match) << c.what;
}

TEST_F(CheckSignatureTest, Sha512OfLargerFilesMatchesAnIndependentDigest)
{
    // The sizes sit at and around 128 bytes, SHA-512's block size, and around multiples of 1 MiB,
    // and they include an empty file.
    for (int size : {0, 1, 127, 128, 1 << 20, (1 << 20) + 1, 3 * (1 << 20) + 17}) {
        QByteArray data(size, '\0');
        for (int i = 0; i < size; ++i)
            data[i] = char((i * 131) ^ (i >> 9));
        ASSERT_TRUE(writeBytes(path("big"), data));
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
        EXPECT_TRUE(CheckSigFunc(path("big"), digest).run()) << size;
    }
}

TEST_F(CheckSignatureTest, ReportsMismatchThenCheckDoneThenConcludesByFailOnMismatch)
{
    ASSERT_TRUE(writeBytes(path("f"), kContent));
    const QString wrong = Sha512::hexOf("not the content");
    qint32 state = 0;
    // A mismatch reports a message and then checkDone false. With Finish, the task still ends as
    // finished.
    EXPECT_EQ(runCheck(path("f"), wrong, false, &state),
              QStringList({"message: Signature check failed for " + path("f"), "checkDone false", "finished"}));
    EXPECT_EQ(state, TaskSpecification::TASK_FINISHED);
    // With Fail, the same events end in canceled, and the state is TASK_FAILED.
    EXPECT_EQ(runCheck(path("f"), wrong, true, &state),
              QStringList({"message: Signature check failed for " + path("f"), "checkDone false", "canceled"}));
    EXPECT_EQ(state, TaskSpecification::TASK_FAILED);
    // A match emits no message, only checkDone true and then finished.
    EXPECT_EQ(runCheck(path("f"), Sha512::hexOf(kContent), true, &state), QStringList({"checkDone true", "finished"}));
    EXPECT_EQ(state, TaskSpecification::TASK_FINISHED);
}

TEST_F(CheckSignatureTest, UnreadableFilesAreReportedAndFailTheCheck)
{
    // A file that cannot be opened adds its own message before the usual failure message.
    EXPECT_EQ(runCheck(path("missing"), Sha512::hexOf(kContent), true),
              QStringList({"message: Could not open file " + path("missing") + " for reading",
                           "message: Signature check failed for " + path("missing"), "checkDone false", "canceled"}));
    // A file whose content does not match the size it reports.
    const QString proc = "/proc/self/stat";
    // Files under /proc report a size of 0 yet yield data when read, so the read does not come out
    // to the reported size.
    EXPECT_EQ(runCheck(proc, Sha512::hexOf(kContent), false),
              QStringList({"message: could not read file " + proc + " correctly",
                           "message: Signature check failed for " + proc, "checkDone false", "finished"}));
}

TEST_F(CheckSignatureTest, RsaCheckOfDemoSignedFileAndItsCorruptions)
{
    ASSERT_TRUE(writeBytes(path("p.ini"), kContent));
    ASSERT_TRUE(signWithDemoKey(path("p.ini")));
    const QByteArray signature = readBytes(path("p.ini.sig"));
    // An empty hash makes the check verify p.ini against p.ini.sig, and the demo-signed file
    // passes.
    EXPECT_EQ(runCheck(path("p.ini"), QString(), true), QStringList({"checkDone true", "finished"}));

    const QString failed = "message: Signature check failed for " + path("p.ini");
    struct Case {
        const char *what;
        QByteArray content;
        QByteArray signature;
    };
    QByteArray flippedContent = kContent;
    // XOR with 0x20 changes one bit of content byte 5. XOR with 0x01 on signature byte 100 spoils
    // the signature while keeping its length.
    flippedContent[5] = char(flippedContent[5] ^ 0x20);
    QByteArray flippedSignature = signature;
    flippedSignature[100] = char(flippedSignature[100] ^ 0x01);
    // The 127-byte and 129-byte cases are one byte off the 128-byte demo signature, and each must
    // fail.
    const Case cases[] = {
        {"flipped content byte", flippedContent, signature},
        {"flipped signature byte", kContent, flippedSignature},
        {"signature of 127 bytes", kContent, signature.left(127)},
        {"signature of 129 bytes", kContent, signature + 'x'},
        {"empty signature", kContent, QByteArray()},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(writeBytes(path("p.ini"), c.content));
        ASSERT_TRUE(writeBytes(path("p.ini.sig"), c.signature));
        // Both files exist, so every corruption gives only the failure message, with no open
        // error.
        EXPECT_EQ(runCheck(path("p.ini"), QString(), true), QStringList({failed, "checkDone false", "canceled"}))
            << c.what;
    }

    ASSERT_TRUE(writeBytes(path("p.ini"), kContent));
    // With no .sig file, the open failure names the .sig path, not p.ini.
    QFile::remove(path("p.ini.sig"));
    EXPECT_EQ(runCheck(path("p.ini"), QString(), true),
              QStringList({"message: Could not open file " + path("p.ini.sig") + " for reading", failed,
                           "checkDone false", "canceled"}));
}

TEST_F(CheckSignatureTest, RsaCheckAcceptsAnyTrustedKeysSignatureOfTheSigAndSigsFiles)
{
    // This tree's updater trusts the demo key alone.
    ASSERT_TRUE(writeBytes(path("p.ini"), kContent));
    ASSERT_TRUE(signWithDemoKey(path("p.ini")));
    const QByteArray demoSignature = readBytes(path("p.ini.sig"));
    // Signing with the next key replaces p.ini.sig. Its signature is 384 bytes, a different length
    // from the demo key's.
    const QString next = writeKeyFile(m_Dir.path() + "/keys", "next.der", nextPrivateKeyDer());
    ASSERT_EQ(runVm3sign({"sign", next, path("p.ini")}), 0);
    const QByteArray nextSignature = readBytes(path("p.ini.sig"));
    ASSERT_EQ(nextSignature.size(), 384);

    // keyed builds a .sigs file with a single entry: the key id derived from publicDer, paired
    // with the given signature.
    const auto keyed = [](const QByteArray &publicDer, const QByteArray &signature) {
        Bytes out;
        const Bytes id = vm3sign::keyIdOf(Bytes(publicDer.begin(), publicDer.end()));
        EXPECT_TRUE(vm3sign::encodeExtraSignatures({{id, Bytes(signature.begin(), signature.end())}}, out));
        return QByteArray(reinterpret_cast<const char *>(out.data()), int(out.size()));
    };
    const QByteArray demoEntry = keyed(demoPublicKeyDer(), demoSignature);
    struct Case {
        const char *what;
        QByteArray signature;
        QByteArray extra; // null: no .sigs file
        bool pass;
    };
    // The next key's signature alone fails, because only the demo key is trusted. A valid demo
    // .sig passes even beside a malformed .sigs. A truncated .sigs fails, as does a demo signature
    // filed under the next key's id or a .sigs past kMaxExtraSignaturesSize.
    const Case cases[] = {
        {"the next key's signature alone", nextSignature, QByteArray(), false},
        {"the demo key's signature in .sigs", nextSignature, demoEntry, true},
        {"the demo key's signature in .sig, a malformed .sigs", demoSignature, demoEntry + 'x', true},
        {"the demo key's signature in a malformed .sigs", nextSignature, demoEntry.left(100), false},
        {"the demo key's signature under another key's id", nextSignature, keyed(nextPublicKeyDer(), demoSignature),
         false},
        {"the demo key's signature in a .sigs beyond the size limit", nextSignature,
         demoEntry + QByteArray(int(vm3sign::kMaxExtraSignaturesSize), '\0'), false},
        {"an empty .sigs", demoSignature, QByteArray(""), true},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(writeBytes(path("p.ini.sig"), c.signature));
        // The previous case's .sigs is removed first, so it cannot decide this case.
        QFile::remove(path("p.ini.sigs"));
        // isNull tells "no file" apart from "empty file": QByteArray("") is empty but not null, so
        // the last case writes a zero-length .sigs.
        if (!c.extra.isNull()) {
            ASSERT_TRUE(writeBytes(path("p.ini.sigs"), c.extra));
        }
        EXPECT_EQ(CheckSigFunc(path("p.ini"), QString()).run(), c.pass) << c.what;
    }
}
