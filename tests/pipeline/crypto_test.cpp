// The crypto module and the signing tool: signatures of both schemes made by
// vm3sign verify in the updater and with an independent RSASSA-PSS
// implementation, and the other way round; anything altered does not verify.
// Files signed by several keys: the extra signature file's one exact form,
// and which keys accept them.
#include "crypto.h"
#include "pss.h"
#include "signatureset.h"
#include "signingtools.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

// Fixture whose constructor runs once per test, so each test gets its own fresh `m_Dir`. Files
// written there, such as keys, signatures and `f.sig`, never carry over from one test to the next.
class CryptoTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, before any test. Both the updater's crypto and the signing
    // tool's crypto are set up here, because the tests call into both within this process.
    static void SetUpTestSuite()
    {
        initCrypto();
        // The publishing side's signing, for the tests that sign in this process.
        std::string error;
        // `ASSERT_TRUE` only ends this setup function, so the logged error is the first clue if
        // later tests fail for an unexplained reason.
        ASSERT_TRUE(vm3sign::initSigning(&error)) << error;
    }

    QString path(const QString &name) const { return m_Dir.path() + "/" + name; }
    // Writes the built-in demo private key into the test's directory and returns its path, for
    // tests that pass key files to the `vm3sign` command line.
    QString demoPrivate() { return writeKeyFile(m_Dir.path(), "demo_private.der", demoPrivateKeyDer()); }
    QString demoPublic() { return writeKeyFile(m_Dir.path(), "demo_public.der", demoPublicKeyDer()); }

    QTemporaryDir m_Dir;
};

// A small two-line file to sign. Its last byte is the final newline, which the tamper loop flips
// too.
const QByteArray kIni = "[client]\nVelmorine.dylib=aa::1\n";

QString openssl()
{
    return QStandardPaths::findExecutable("openssl");
}

// Returns `openssl`'s exit code, or -1 on a 60-second timeout or an abnormal exit. A hung or
// crashed run therefore can never read as the success code 0.
int runOpenssl(const QStringList &arguments)
{
    QProcess process;
    process.start(openssl(), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

// "valid", "invalid" or the verifier's error for an unusable key; key
// defaults to the built-in one.
std::string verdict(const QByteArray &content, const QByteArray &signature, const QByteArray &key = {})
{
    // An empty key means the first built-in trusted key. `verifyContent` returns false only for an
    // unusable key; in that case its error text is the verdict instead of "valid" or "invalid".
    const QByteArray der = key.isEmpty() ? trustedKeys().value(0) : key;
    bool valid = false;
    std::string error;
    if (!vm3sign::verifyContent(Bytes(der.begin(), der.end()), Bytes(content.begin(), content.end()),
                                Bytes(signature.begin(), signature.end()), &valid, &error))
        return error;
    return valid ? "valid" : "invalid";
}

} // namespace

TEST_F(CryptoTest, BuiltInKeyIsTheDemoKeyOfThisTree)
{
    // Release builds compile in another key; the signing tests below assume the demo key.
    ASSERT_EQ(demoPublicKeyDer().size(), 140);
    // The tree trusts exactly one key, the demo public key. It is 140 bytes, the size of a
    // 1024-bit PKCS #1 public key.
    EXPECT_EQ(trustedKeys(), QList<QByteArray>{demoPublicKeyDer()});
    EXPECT_TRUE(trustsDemoKey());
}

TEST_F(CryptoTest, DemoSignedFileVerifiesAndAnyFlippedByteDoesNot)
{
    ASSERT_TRUE(writeBytes(path("product.ini"), kIni));
    ASSERT_TRUE(signWithDemoKey(path("product.ini")));
    const QByteArray signature = readBytes(path("product.ini.sig"));
    ASSERT_EQ(signature.size(), 128);

    EXPECT_EQ(verdict(kIni, signature), "valid");
    EXPECT_EQ(runVm3sign({"verify", demoPublic(), path("product.ini")}), 0);

    // Flips the low bit of the first byte, an inner byte and the final newline. Any changed
    // position must break the signature.
    for (int i : {0, 7, kIni.size() - 1}) {
        QByteArray tampered = kIni;
        tampered[i] = char(tampered[i] ^ 0x01);
        EXPECT_NE(verdict(tampered, signature), "valid") << "content byte " << i;
    }
    // Flips the high bit at the start, middle and end of the 128-byte signature.
    for (int i : {0, 64, 127}) {
        QByteArray tampered = signature;
        tampered[i] = char(tampered[i] ^ 0x80);
        EXPECT_NE(verdict(kIni, tampered), "valid") << "signature byte " << i;
    }
    QByteArray tamperedIni = kIni;
    // Index 3 of the content is the 'i' of "[client]", so the file on disk now differs from what
    // was signed. `vm3sign` must answer with exit code 1, a bad signature, not 2.
    tamperedIni[3] = 'X';
    ASSERT_TRUE(writeBytes(path("product.ini"), tamperedIni));
    EXPECT_EQ(runVm3sign({"verify", demoPublic(), path("product.ini")}), 1);
}

// One contract for the updater and the publishing tools: a malformed
// signature is a signature that does not verify, only an unusable key is an
// error.
TEST_F(CryptoTest, SignatureOfWrongLengthIsInvalidAndOnlyABadKeyIsAnError)
{
    ASSERT_TRUE(writeBytes(path("f"), kIni));
    ASSERT_TRUE(signWithDemoKey(path("f")));
    const QByteArray signature = readBytes(path("f.sig"));
    // The four bad signatures are: one byte short (127), one byte long (129), empty, and 128 bytes
    // of 0xff. All must come back "invalid" rather than as an error string, from both the tool's
    // verifier and the updater's.
    for (const QByteArray &bad : {signature.left(127), signature + '\0', QByteArray(), QByteArray(128, '\xff')}) {
        EXPECT_EQ(verdict(kIni, bad), "invalid") << bad.size() << " bytes";
        EXPECT_FALSE(verifyWithTrustedKeys(kIni, bad, QByteArray())) << bad.size() << " bytes";
    }
    // `rfind` at position 0 tests that the error starts with "rsa_import: ". It proves the garbage
    // key took the error path, not the invalid-signature path.
    EXPECT_EQ(verdict(kIni, signature, QByteArray("not a key")).rfind("rsa_import: ", 0), 0u)
        << verdict(kIni, signature, QByteArray("not a key"));
    // A one-byte key may end either as an error or as "invalid". All that is required is that it
    // never verifies.
    EXPECT_NE(verdict(kIni, signature, QByteArray(1, '\0')), "valid");
}

TEST_F(CryptoTest, KeygenMakesA1024BitKeyPairWhoseSignaturesOnlyItVerifies)
{
    ASSERT_EQ(runVm3sign({"keygen", "--legacy", path("own.der"), path("own_pub.der")}), 0);
    const QByteArray publicDer = readBytes(path("own_pub.der"));
    // PKCS #1 RSAPublicKey: SEQUENCE { INTEGER modulus (1024 bit), INTEGER 65537 }.
    ASSERT_EQ(publicDer.size(), 140);
    EXPECT_TRUE(publicDer.startsWith(QByteArray::fromHex("30818902818100")));
    EXPECT_TRUE(publicDer.endsWith(QByteArray::fromHex("0203010001")));
    // The private key file must carry no read or write bits for group or others.
    EXPECT_EQ(QFile::permissions(path("own.der")) &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions())
        << "the private key is for its owner only";

    ASSERT_TRUE(writeBytes(path("f"), kIni));
    ASSERT_EQ(runVm3sign({"sign", path("own.der"), path("f")}), 0);
    const QByteArray signature = readBytes(path("f.sig"));
    EXPECT_EQ(verdict(kIni, signature, publicDer), "valid");
    // The fresh key pair's signature must not verify under the built-in demo key, so keys are not
    // interchangeable.
    EXPECT_NE(verdict(kIni, signature), "valid"); // not the built-in key
    EXPECT_EQ(runVm3sign({"verify", path("own_pub.der"), path("f")}), 0);
    EXPECT_EQ(runVm3sign({"verify", demoPublic(), path("f")}), 1);
}

TEST_F(CryptoTest, SigningToolReportsUsageAndInputErrorsWithExitCode2)
{
    ASSERT_TRUE(writeBytes(path("f"), kIni));
    const QString priv = demoPrivate();
    const QString pub = demoPublic();
    // `message` defaults to the tool's "vm3sign: " prefix. Cases that give no message, like
    // "garbage key", only check that the error carries that prefix.
    struct Case {
        const char *what;
        QStringList arguments;
        int exitCode;
        QByteArray message = "vm3sign: ";
    };
    const Case cases[] = {
        {"no arguments", {}, 2, "usage:"},
        {"unknown command", {"frobnicate", priv, path("f")}, 2, "usage:"},
        {"missing argument", {"sign", priv}, 2, "usage:"},
        {"extra argument", {"keygen", path("a.der"), path("b.der"), path("c.der")}, 2, "usage:"},
        {"unknown keygen option", {"keygen", "--short", path("a.der"), path("b.der")}, 2, "usage:"},
        {"a file where a key belongs", {"verify", pub, path("f"), path("f")}, 2, "f: rsa_import"},
        {"the same key twice", {"sign", priv, priv, path("f")}, 2, "twice"},
        {"missing key", {"sign", path("none.der"), path("f")}, 2, "cannot open"},
        {"missing file", {"sign", priv, path("none")}, 2, "cannot open"},
        {"public key cannot sign", {"sign", pub, path("f")}, 2, "not a private key"},
        {"garbage key", {"verify", path("f"), path("f")}, 2},
        {"missing signature", {"verify", pub, path("f")}, 2, "f.sig"},
        {"folder to sign", {"sign", priv, m_Dir.path()}, 2, "is not a file"},
        {"folder as key", {"verify", m_Dir.path(), path("f")}, 2, "is not a file"},
        {"keygen onto an existing private key", {"keygen", priv, path("new_pub.der")}, 2, "not overwritten"},
        {"keygen onto an existing public key", {"keygen", path("new.der"), pub}, 2, "not overwritten"},
        {"keygen with one file for both halves", {"keygen", path("new.der"), path("new.der")}, 2, "two files"},
    };
    for (const Case &c : cases) {
        QByteArray errors;
        // Every case expects exit code 2, the usage or input error, which is distinct from 1 for a
        // signature that does not verify.
        EXPECT_EQ(runVm3sign(c.arguments, nullptr, &errors), c.exitCode) << c.what;
        EXPECT_TRUE(errors.contains(c.message)) << c.what << ": " << errors.toStdString();
    }
    // None of the failed sign cases above may leave an `f.sig` behind.
    EXPECT_FALSE(QFile::exists(path("f.sig"))) << "a failed sign must not leave a signature";
    // The keygen refusals must leave existing key files byte-for-byte as they were, and must
    // create neither requested output file.
    EXPECT_EQ(readBytes(priv), demoPrivateKeyDer());
    EXPECT_EQ(readBytes(pub), demoPublicKeyDer());
    EXPECT_FALSE(QFile::exists(path("new.der")));
    EXPECT_FALSE(QFile::exists(path("new_pub.der")));

    // An empty file is signed like any other.
    ASSERT_TRUE(writeBytes(path("empty"), QByteArray()));
    ASSERT_EQ(runVm3sign({"sign", priv, path("empty")}), 0);
    EXPECT_EQ(runVm3sign({"verify", pub, path("empty")}), 0);
    EXPECT_EQ(verdict(QByteArray(), readBytes(path("empty.sig"))), "valid");

    // A signature of the wrong length is a bad signature, not an I/O error.
    ASSERT_TRUE(writeBytes(path("f.sig"), QByteArray(127, 'x')));
    EXPECT_EQ(runVm3sign({"verify", pub, path("f")}), 1);
}

TEST_F(CryptoTest, SignaturesInteroperateWithAnIndependentPssImplementation)
{
    ASSERT_FALSE(openssl().isEmpty()) << "openssl is installed by scripts/setup.sh";
    const QString priv = demoPrivate();
    const QString pub = demoPublic();
    ASSERT_TRUE(writeBytes(path("f"), kIni));
    // Converts the PKCS #1 DER public key into a PEM public key (`-pubout`) and the DER private
    // key into PEM, so `openssl` can use them.
    ASSERT_EQ(runOpenssl({"rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", pub, "-pubout", "-out", path("pub.pem")}),
              0);
    ASSERT_EQ(runOpenssl({"rsa", "-inform", "DER", "-in", priv, "-out", path("priv.pem")}), 0);
    // The legacy scheme as `openssl` options: RSASSA-PSS with SHA-1, an 8-byte salt and MGF1 over
    // SHA-1.
    const QStringList pss = {"-sha1",   "-sigopt",         "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:8",
                             "-sigopt", "rsa_mgf1_md:sha1"};

    // vm3sign -> openssl
    ASSERT_EQ(runVm3sign({"sign", priv, path("f")}), 0);
    // `openssl` verifying what `vm3sign` signed shows the tool's output is standard PSS with these
    // exact parameters.
    EXPECT_EQ(runOpenssl(QStringList{"dgst"} + pss +
                         QStringList{"-verify", path("pub.pem"), "-signature", path("f.sig"), path("f")}),
              0);

    // openssl -> updater and vm3sign
    ASSERT_EQ(runOpenssl(QStringList{"dgst"} + pss +
                         QStringList{"-sign", path("priv.pem"), "-out", path("f.sig"), path("f")}),
              0);
    // The same `f.sig`, now written by `openssl`, must verify in the updater's verifier and in
    // `vm3sign`.
    EXPECT_EQ(verdict(kIni, readBytes(path("f.sig"))), "valid");
    EXPECT_EQ(runVm3sign({"verify", pub, path("f")}), 0);

    // A different salt length is a different scheme and must not pass.
    const QStringList salt20 = {"-sha1",   "-sigopt",         "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:20",
                                "-sigopt", "rsa_mgf1_md:sha1"};
    // Signs with a 20-byte salt. The verifier must reject it, so the salt length is fixed at 8
    // rather than taken from the signature.
    ASSERT_EQ(runOpenssl(QStringList{"dgst"} + salt20 +
                         QStringList{"-sign", path("priv.pem"), "-out", path("f.sig"), path("f")}),
              0);
    EXPECT_NE(verdict(kIni, readBytes(path("f.sig"))), "valid");
}

namespace {

Bytes toBytes(const QByteArray &data)
{
    return Bytes(data.begin(), data.end());
}

QByteArray toQByteArray(const Bytes &data)
{
    return QByteArray(reinterpret_cast<const char *>(data.data()), int(data.size()));
}

} // namespace

TEST_F(CryptoTest, KeygenMakesTheModernKindByDefaultAndBothKindsSignAndVerify)
{
    // `publicSize`, `publicPrefix` and `signatureSize` give each kind's expected sizes. Signature
    // length equals modulus length, so 384 bytes means a 3072-bit key and 128 bytes a 1024-bit
    // key.
    struct Kind {
        const char *what;
        QStringList option;
        int publicSize;
        QByteArray publicPrefix;
        int signatureSize;
    };
    // Keygen with no option yields the modern kind; `--legacy` yields the 140-byte kind checked
    // earlier.
    const Kind kinds[] = {
        {"modern", {}, 398, QByteArray::fromHex("3082018a0282018100"), 384},
        {"legacy", {"--legacy"}, 140, QByteArray::fromHex("30818902818100"), 128},
    };
    ASSERT_TRUE(writeBytes(path("f"), kIni));
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.what);
        const QString priv = path(QString(kind.what) + ".der");
        const QString pub = path(QString(kind.what) + "_pub.der");
        // Each kind writes to its own file names, so the two loop passes never overwrite each
        // other's keys.
        ASSERT_EQ(runVm3sign(QStringList{"keygen"} + kind.option + QStringList{priv, pub}), 0);
        const QByteArray publicDer = readBytes(pub);
        EXPECT_EQ(publicDer.size(), kind.publicSize);
        EXPECT_TRUE(publicDer.startsWith(kind.publicPrefix));
        EXPECT_TRUE(publicDer.endsWith(QByteArray::fromHex("0203010001")));

        ASSERT_EQ(runVm3sign({"sign", priv, path("f")}), 0);
        const QByteArray signature = readBytes(path("f.sig"));
        EXPECT_EQ(signature.size(), kind.signatureSize);
        // A single signer produces only `f.sig`. The `.sigs` file of extra signatures appears only
        // with several keys.
        EXPECT_FALSE(QFile::exists(path("f.sigs"))) << "one signer writes no extra signatures";
        EXPECT_EQ(verdict(kIni, signature, publicDer), "valid");
        EXPECT_NE(verdict(kIni + "x", signature, publicDer), "valid");
        EXPECT_EQ(runVm3sign({"verify", pub, path("f")}), 0);
        EXPECT_EQ(runVm3sign({"verify", demoPublic(), path("f")}), 1) << "not the demo key";
        // Signing is repeatable.
        ASSERT_EQ(runVm3sign({"sign", priv, path("f")}), 0);
        EXPECT_EQ(readBytes(path("f.sig")), signature);
    }
}

TEST_F(CryptoTest, ModernSignaturesInteroperateWithOpenssl)
{
    ASSERT_FALSE(openssl().isEmpty()) << "openssl is installed by scripts/setup.sh";
    // The modern test key pair comes from `nextPrivateKeyDer` and `nextPublicKeyDer`, not from
    // keygen. Its public half must be the 398-byte modern size.
    const QString priv = writeKeyFile(m_Dir.path(), "next.der", nextPrivateKeyDer());
    const QString pub = writeKeyFile(m_Dir.path(), "next_pub.der", nextPublicKeyDer());
    ASSERT_EQ(nextPublicKeyDer().size(), 398);
    ASSERT_TRUE(writeBytes(path("f"), kIni));
    ASSERT_EQ(runOpenssl({"rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", pub, "-pubout", "-out", path("pub.pem")}),
              0);
    ASSERT_EQ(runOpenssl({"rsa", "-inform", "DER", "-in", priv, "-out", path("priv.pem")}), 0);
    // Builds `openssl dgst` options for PSS from a digest, a salt length and an MGF1 hash. This
    // lets each parameter vary on its own.
    const auto pss = [](const char *digest, const char *salt, const char *mgf) {
        return QStringList{QString("-") + digest,
                           "-sigopt",
                           "rsa_padding_mode:pss",
                           "-sigopt",
                           QString("rsa_pss_saltlen:") + salt,
                           "-sigopt",
                           QString("rsa_mgf1_md:") + mgf};
    };
    // The modern scheme: SHA-256, a 32-byte salt and MGF1 over SHA-256.
    const QStringList modern = pss("sha256", "32", "sha256");

    // vm3sign -> openssl
    ASSERT_EQ(runVm3sign({"sign", priv, path("f")}), 0);
    EXPECT_EQ(runOpenssl(QStringList{"dgst"} + modern +
                         QStringList{"-verify", path("pub.pem"), "-signature", path("f.sig"), path("f")}),
              0);
    // A second check through `pkeyutl` with `-rawin`, a separate `openssl` code path that hashes
    // the raw file itself.
    EXPECT_EQ(runOpenssl({"pkeyutl", "-verify", "-pubin", "-inkey", path("pub.pem"), "-in", path("f"), "-rawin",
                          "-digest", "sha256", "-sigfile", path("f.sig"), "-pkeyopt", "rsa_padding_mode:pss",
                          "-pkeyopt", "rsa_pss_saltlen:32", "-pkeyopt", "rsa_mgf1_md:sha256"}),
              0);

    // openssl -> updater and vm3sign
    ASSERT_EQ(runOpenssl(QStringList{"dgst"} + modern +
                         QStringList{"-sign", path("priv.pem"), "-out", path("f.sig"), path("f")}),
              0);
    // A 384-byte `openssl` signature confirms the key is the 3072-bit kind.
    EXPECT_EQ(readBytes(path("f.sig")).size(), 384);
    EXPECT_EQ(verdict(kIni, readBytes(path("f.sig")), nextPublicKeyDer()), "valid");
    EXPECT_EQ(runVm3sign({"verify", pub, path("f")}), 0);

    // Another salt length, digest or mask hash is another scheme and must not pass.
    for (const QStringList &other : {pss("sha256", "20", "sha256"), pss("sha1", "32", "sha1"),
                                     pss("sha256", "32", "sha1"), pss("sha1", "8", "sha1")}) {
        ASSERT_EQ(runOpenssl(QStringList{"dgst"} + other +
                             QStringList{"-sign", path("priv.pem"), "-out", path("f.sig"), path("f")}),
                  0);
        EXPECT_NE(verdict(kIni, readBytes(path("f.sig")), nextPublicKeyDer()), "valid")
            << other.join(' ').toStdString();
        EXPECT_EQ(runVm3sign({"verify", pub, path("f")}), 1) << other.join(' ').toStdString();
    }
}

TEST_F(CryptoTest, AFileSignedByTwoKeysKeepsTheLegacySignatureWhereOlderUpdatersReadIt)
{
    const Bytes legacy = toBytes(demoPrivateKeyDer());
    const Bytes modern = toBytes(nextPrivateKeyDer());
    const Bytes content = toBytes(kIni);
    // `primarySize` is the length of what goes to F.sig. `hasExtra` says whether a second
    // signature file must be produced.
    struct Case {
        const char *what;
        std::vector<Bytes> signers;
        int primarySize;
        bool hasExtra;
    };
    // Whatever the key order, a legacy key present always supplies the 128-byte primary signature,
    // and the modern one moves to the extra file. With one key alone, that key fills the primary
    // and no extra file is produced.
    const Case cases[] = {
        {"legacy then modern", {legacy, modern}, 128, true},
        {"modern then legacy", {modern, legacy}, 128, true},
        {"modern alone", {modern}, 384, false},
        {"legacy alone", {legacy}, 128, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes primary;
        Bytes extra;
        std::string error;
        ASSERT_TRUE(vm3sign::signWithKeys(c.signers, content, primary, extra, &error)) << error;
        EXPECT_EQ(int(primary.size()), c.primarySize);
        EXPECT_EQ(!extra.empty(), c.hasExtra);
        // What an updater made before key rotation does: F.sig alone, with its one key.
        if (c.primarySize == 128) {
            EXPECT_EQ(verdict(kIni, toQByteArray(primary), demoPublicKeyDer()), "valid");
        }
        // Each signer's public key, trusted alone, must accept the pair, whether its signature
        // sits in the primary or in the extra file. Appending one space to the content must reject
        // it.
        for (const Bytes &signer : c.signers) {
            Bytes publicDer;
            ASSERT_TRUE(vm3sign::publicKeyOf(signer, publicDer, &error));
            EXPECT_TRUE(vm3sign::verifyWithTrustedKeys({publicDer}, content, primary, extra));
            EXPECT_FALSE(vm3sign::verifyWithTrustedKeys({publicDer}, toBytes(kIni + " "), primary, extra));
        }
        // The updater of this tree trusts the demo key.
        EXPECT_EQ(verifyWithTrustedKeys(kIni, toQByteArray(primary), toQByteArray(extra)), c.primarySize == 128);
    }
    Bytes primary;
    Bytes extra;
    std::string error;
    // The same key twice and an empty key list are both refused.
    EXPECT_FALSE(vm3sign::signWithKeys({legacy, legacy}, content, primary, extra, &error));
    EXPECT_FALSE(vm3sign::signWithKeys({}, content, primary, extra, &error));

    // Only the signer's key verifies: a trusted key's id on another key's signature does not pass.
    ASSERT_TRUE(vm3sign::signWithKeys({legacy, modern}, content, primary, extra, &error));
    std::vector<vm3sign::KeyedSignature> entries;
    ASSERT_TRUE(vm3sign::decodeExtraSignatures(extra.data(), extra.size(), entries));
    ASSERT_EQ(entries.size(), 1u);
    // Entries are addressed by the `keyIdOf` value of the signer's public key. With legacy and
    // modern keys, the one entry belongs to the modern key.
    EXPECT_EQ(entries[0].keyId, vm3sign::keyIdOf(toBytes(nextPublicKeyDer())));
    // A garbage 128-byte primary and no extra file fail. Adding the real extra file makes it pass,
    // so the modern entry alone is enough.
    EXPECT_FALSE(vm3sign::verifyWithTrustedKeys({toBytes(nextPublicKeyDer())}, content, Bytes(128, 0x5a), Bytes()));
    EXPECT_TRUE(vm3sign::verifyWithTrustedKeys({toBytes(nextPublicKeyDer())}, content, Bytes(128, 0x5a), extra));
    // Flips one bit inside the stored modern signature and re-encodes it. The entry keeps the
    // trusted key's id but no longer carries that key's signature, so verification must fail.
    entries[0].signature[10] ^= 0x01;
    Bytes damaged;
    ASSERT_TRUE(vm3sign::encodeExtraSignatures(entries, damaged));
    EXPECT_FALSE(vm3sign::verifyWithTrustedKeys({toBytes(nextPublicKeyDer())}, content, primary, damaged));
}

TEST_F(CryptoTest, ExtraSignatureFileIsReadOnlyInItsOneExactForm)
{
    Bytes primary;
    Bytes good;
    std::string error;
    ASSERT_TRUE(vm3sign::signWithKeys({toBytes(demoPrivateKeyDer()), toBytes(nextPrivateKeyDer())}, toBytes(kIni),
                                      primary, good, &error))
        << error;
    // magic, count 1, key id, length 384, signature.
    ASSERT_EQ(good.size(), 8u + 1 + 32 + 2 + 384);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(good.data()), 9), QByteArray("VM3SIGS1\x01", 9));
    // 0x01, 0x80 read big-endian is 0x0180 = 384, the modern signature length.
    EXPECT_EQ(good[41], 0x01);
    EXPECT_EQ(good[42], 0x80);

    const Bytes entry(good.begin() + 9, good.end());
    // Builds a file from the 8-byte magic, a chosen count byte and `copies` copies of the one
    // entry. The first key-id byte of each copy is set to its index so the ids differ. Count and
    // number of entries can thus disagree on purpose.
    auto withCount = [&](int count, int copies) {
        Bytes out(good.begin(), good.begin() + 8);
        out.push_back(uint8_t(count));
        for (int i = 0; i < copies; ++i) {
            Bytes copy = entry;
            copy[0] = uint8_t(i); // a distinct key id each
            out.insert(out.end(), copy.begin(), copy.end());
        }
        return out;
    };
    struct Case {
        const char *what;
        Bytes data;
        bool accepted;
    };
    Bytes badMagic = good;
    badMagic[7] = '2';
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes oddLength = good;
    // 0x01, 0x81 is 385, a length that matches neither signature size.
    oddLength[42] = 0x81; // 385 bytes announced
    Bytes legacyLength = good;
    // 0x00, 0x80 is 128: a legacy length announced while 384 bytes follow.
    legacyLength[41] = 0x00; // 128 bytes announced, 384 follow
    Bytes repeated = withCount(2, 2);
    // Copies entry 0's 32-byte key id (offset 9) over entry 1's key id (offset 9 + 418 = 427), so
    // one id appears twice.
    std::copy(repeated.begin() + 9, repeated.begin() + 9 + 32, repeated.begin() + 9 + int(entry.size()));
    const Case cases[] = {
        {"as written", good, true},
        {"eight entries", withCount(8, 8), true},
        {"empty", Bytes(), false},
        {"magic only", Bytes(good.begin(), good.begin() + 8), false},
        {"other magic", badMagic, false},
        {"count 0", withCount(0, 0), false},
        {"count 9", withCount(9, 9), false},
        {"count above the entries", withCount(2, 1), false},
        {"count below the entries", withCount(1, 2), false},
        {"cut in the signature", Bytes(good.begin(), good.end() - 1), false},
        {"cut in the key id", Bytes(good.begin(), good.begin() + 20), false},
        {"a byte after the last entry", trailing, false},
        {"a length of no scheme", oddLength, false},
        {"length shorter than the signature", legacyLength, false},
        {"one key id twice", repeated, false},
    };
    for (const Case &c : cases) {
        std::vector<vm3sign::KeyedSignature> entries;
        // A rejected file must leave `entries` empty. An accepted one must re-encode to exactly
        // the same bytes, so only one byte form is ever read.
        EXPECT_EQ(vm3sign::decodeExtraSignatures(c.data.data(), c.data.size(), entries), c.accepted) << c.what;
        EXPECT_EQ(entries.empty(), !c.accepted) << c.what;
        if (c.accepted) {
            Bytes again;
            ASSERT_TRUE(vm3sign::encodeExtraSignatures(entries, again)) << c.what;
            EXPECT_EQ(again, c.data) << c.what;
        }
    }
    // Eight entries fill the size limit exactly: 9 + 8 × 418 = 3353 bytes. This is why count 9 is
    // rejected.
    EXPECT_EQ(withCount(8, 8).size(), vm3sign::kMaxExtraSignaturesSize);

    // A malformed extra file leaves a valid F.sig as good as it was.
    bool malformed = false;
    // The trailing-byte extra file is flagged through `malformed`, yet the legacy primary by the
    // trusted demo key still verifies.
    EXPECT_TRUE(verifyWithTrustedKeys(kIni, toQByteArray(primary), toQByteArray(trailing), &malformed));
    EXPECT_TRUE(malformed);
}
