// The crypto module and the signing tool: signatures made by vm3sign verify in
// the updater and with an independent RSASSA-PSS implementation, and the other
// way round; anything altered does not verify.
#include "crypto.h"
#include "signingtools.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm3test;

namespace {

class CryptoTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { initCrypto(); }

    QString path(const QString &name) const { return m_Dir.path() + "/" + name; }
    QString demoPrivate() { return writeKeyFile(m_Dir.path(), "demo_private.der", demoPrivateKeyDer()); }
    QString demoPublic() { return writeKeyFile(m_Dir.path(), "demo_public.der", demoPublicKeyDer()); }

    QTemporaryDir m_Dir;
};

const QByteArray kIni = "[client]\nVelmorine.dylib=aa::1\n";

QString openssl()
{
    return QStandardPaths::findExecutable("openssl");
}

int runOpenssl(const QStringList &arguments)
{
    QProcess process;
    process.start(openssl(), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

// "valid", "invalid" or the text of the crypt_exception: a corrupt signature
// may end either way, and the updater treats both as a failed check.
std::string verdict(const QByteArray &content, const QByteArray &signature, const QByteArray &key = {})
{
    try {
        return verifyPssSignature(content, signature, key) ? "valid" : "invalid";
    } catch (const crypt_exception &e) {
        return e.what();
    }
}

} // namespace

TEST_F(CryptoTest, BuiltInKeyIsTheDemoKeyOfThisTree)
{
    // Release builds compile in another key; the signing tests below assume the demo key.
    ASSERT_EQ(demoPublicKeyDer().size(), 140);
    EXPECT_EQ(verificationKey(), demoPublicKeyDer());
}

TEST_F(CryptoTest, DemoSignedFileVerifiesAndAnyFlippedByteDoesNot)
{
    ASSERT_TRUE(writeBytes(path("product.ini"), kIni));
    ASSERT_TRUE(signWithDemoKey(path("product.ini")));
    const QByteArray signature = readBytes(path("product.ini.sig"));
    ASSERT_EQ(signature.size(), 128);

    EXPECT_EQ(verdict(kIni, signature), "valid");
    EXPECT_EQ(runVm3sign({"verify", demoPublic(), path("product.ini")}), 0);

    for (int i : {0, 7, kIni.size() - 1}) {
        QByteArray tampered = kIni;
        tampered[i] = char(tampered[i] ^ 0x01);
        EXPECT_NE(verdict(tampered, signature), "valid") << "content byte " << i;
    }
    for (int i : {0, 64, 127}) {
        QByteArray tampered = signature;
        tampered[i] = char(tampered[i] ^ 0x80);
        EXPECT_NE(verdict(kIni, tampered), "valid") << "signature byte " << i;
    }
    QByteArray tamperedIni = kIni;
    tamperedIni[3] = 'X';
    ASSERT_TRUE(writeBytes(path("product.ini"), tamperedIni));
    EXPECT_EQ(runVm3sign({"verify", demoPublic(), path("product.ini")}), 1);
}

TEST_F(CryptoTest, SignatureOfWrongLengthOrBadKeyRaisesCryptException)
{
    ASSERT_TRUE(writeBytes(path("f"), kIni));
    ASSERT_TRUE(signWithDemoKey(path("f")));
    const QByteArray signature = readBytes(path("f.sig"));
    for (const QByteArray &bad : {signature.left(127), signature + '\0', QByteArray()}) {
        try {
            verifyPssSignature(kIni, bad);
            ADD_FAILURE() << "no exception for a signature of " << bad.size() << " bytes";
        } catch (const crypt_exception &e) {
            EXPECT_TRUE(QByteArray(e.what()).startsWith("rsa_verify_hash: ")) << e.what();
        }
    }
    try {
        verifyPssSignature(kIni, signature, QByteArray("not a key"));
        ADD_FAILURE() << "no exception for a malformed key";
    } catch (const crypt_exception &e) {
        EXPECT_TRUE(QByteArray(e.what()).startsWith("rsa_import: ")) << e.what();
    }
}

TEST_F(CryptoTest, KeygenMakesA1024BitKeyPairWhoseSignaturesOnlyItVerifies)
{
    ASSERT_EQ(runVm3sign({"keygen", path("own.der"), path("own_pub.der")}), 0);
    const QByteArray publicDer = readBytes(path("own_pub.der"));
    // PKCS #1 RSAPublicKey: SEQUENCE { INTEGER modulus (1024 bit), INTEGER 65537 }.
    ASSERT_EQ(publicDer.size(), 140);
    EXPECT_TRUE(publicDer.startsWith(QByteArray::fromHex("30818902818100")));
    EXPECT_TRUE(publicDer.endsWith(QByteArray::fromHex("0203010001")));
    EXPECT_EQ(QFile::permissions(path("own.der")) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions()) << "the private key is for its owner only";

    ASSERT_TRUE(writeBytes(path("f"), kIni));
    ASSERT_EQ(runVm3sign({"sign", path("own.der"), path("f")}), 0);
    const QByteArray signature = readBytes(path("f.sig"));
    EXPECT_EQ(verdict(kIni, signature, publicDer), "valid");
    EXPECT_NE(verdict(kIni, signature), "valid"); // not the built-in key
    EXPECT_EQ(runVm3sign({"verify", path("own_pub.der"), path("f")}), 0);
    EXPECT_EQ(runVm3sign({"verify", demoPublic(), path("f")}), 1);
}

TEST_F(CryptoTest, SigningToolReportsUsageAndInputErrorsWithExitCode2)
{
    ASSERT_TRUE(writeBytes(path("f"), kIni));
    const QString priv = demoPrivate();
    const QString pub = demoPublic();
    struct Case
    {
        const char *what;
        QStringList arguments;
        int exitCode;
        QByteArray message = "vm3sign: ";
    };
    const Case cases[] = {
        {"no arguments", {}, 2, "usage:"},
        {"unknown command", {"frobnicate", priv, path("f")}, 2, "usage:"},
        {"missing argument", {"sign", priv}, 2, "usage:"},
        {"extra argument", {"verify", pub, path("f"), "x"}, 2, "usage:"},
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
        EXPECT_EQ(runVm3sign(c.arguments, nullptr, &errors), c.exitCode) << c.what;
        EXPECT_TRUE(errors.contains(c.message)) << c.what << ": " << errors.toStdString();
    }
    EXPECT_FALSE(QFile::exists(path("f.sig"))) << "a failed sign must not leave a signature";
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
    ASSERT_EQ(runOpenssl({"rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", pub, "-pubout", "-out", path("pub.pem")}), 0);
    ASSERT_EQ(runOpenssl({"rsa", "-inform", "DER", "-in", priv, "-out", path("priv.pem")}), 0);
    const QStringList pss = {"-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:8",
                             "-sigopt", "rsa_mgf1_md:sha1"};

    // vm3sign -> openssl
    ASSERT_EQ(runVm3sign({"sign", priv, path("f")}), 0);
    EXPECT_EQ(runOpenssl(QStringList{"dgst"} + pss + QStringList{"-verify", path("pub.pem"), "-signature", path("f.sig"), path("f")}), 0);

    // openssl -> updater and vm3sign
    ASSERT_EQ(runOpenssl(QStringList{"dgst"} + pss + QStringList{"-sign", path("priv.pem"), "-out", path("f.sig"), path("f")}), 0);
    EXPECT_EQ(verdict(kIni, readBytes(path("f.sig"))), "valid");
    EXPECT_EQ(runVm3sign({"verify", pub, path("f")}), 0);

    // A different salt length is a different scheme and must not pass.
    const QStringList salt20 = {"-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:20",
                                "-sigopt", "rsa_mgf1_md:sha1"};
    ASSERT_EQ(runOpenssl(QStringList{"dgst"} + salt20 + QStringList{"-sign", path("priv.pem"), "-out", path("f.sig"), path("f")}), 0);
    EXPECT_NE(verdict(kIni, readBytes(path("f.sig"))), "valid");
}
