#pragma once
// The crypto module: libtomcrypt (with libtommath as its arithmetic provider)
// for the product ini signature, Qt's hash for SHA-512 digests. The schemes
// and the verification itself are the signing library's (pss.h,
// signatureset.h), shared with the publishing tools.
#include <QByteArray>
#include <QList>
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

// Registers "sprng", "sha1" and "sha256" and installs libtommath; once per
// process, in the main thread, before any check runs. Throws crypt_exception.
void initCrypto();

// The compiled-in verification keys (VM3_SIGNATURE_PUBLIC_KEY), each the DER
// of a PKCS #1 RSAPublicKey of 1024 or 3072 bits; at least one.
QList<QByteArray> trustedKeys();
// Whether the project's public demo key is among them: such a build says so
// on every start.
bool trustsDemoKey();

// The product ini check: whether the signature of F.sig (primary) or one of
// F.sigs (extra, empty when absent) verifies content with a trusted key, by
// the signing library's one verifier (pss.h): a malformed signature simply
// does not verify. Never throws; a malformed F.sigs counts as holding no
// signature and is reported through *extraMalformed.
bool verifyWithTrustedKeys(const QByteArray &content, const QByteArray &primary, const QByteArray &extra,
                           bool *extraMalformed = nullptr);
