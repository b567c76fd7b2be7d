#pragma once
// The crypto module: libtomcrypt (with libtommath as its arithmetic provider)
// for the product ini signature, Qt's hash for SHA-512 digests.
#include <QByteArray>
#include <exception>
#include <string>

// Raised by the crypto module when libtomcrypt reports an error.
class crypt_exception : public std::exception
{
public:
    explicit crypt_exception(std::string what) : m_What(std::move(what)) {}
    const char *what() const noexcept override { return m_What.c_str(); }

private:
    std::string m_What;
};

// Registers "sprng" and "sha1" and installs libtommath; once per process,
// in the main thread, before any check runs. Throws crypt_exception.
void initCrypto();

// The compiled-in verification key: DER of a PKCS #1 RSAPublicKey.
QByteArray verificationKey();

// RSASSA-PSS (SHA-1, MGF1 with SHA-1, salt 8) check of signature over the
// SHA-1 digest of content, against publicKeyDer (the built-in key when empty).
// Returns whether the signature is valid; throws crypt_exception when the key
// cannot be imported or the signature is malformed (wrong length included).
bool verifyPssSignature(const QByteArray &content, const QByteArray &signature,
                        const QByteArray &publicKeyDer = QByteArray());
