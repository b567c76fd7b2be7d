#include "crypto.h"

#include <tomcrypt.h>

namespace {

int g_Sha1Index = -1;
int g_SprngIndex = -1;

constexpr unsigned long kSaltLength = 8;

[[noreturn]] void throwCryptError(const char *operation, int err)
{
    throw crypt_exception(std::string(operation) + ": " + error_to_string(err));
}

// Frees the imported key however the check ends.
class ImportedKey
{
public:
    explicit ImportedKey(const QByteArray &der)
    {
        const int err = rsa_import(reinterpret_cast<const unsigned char *>(der.constData()),
                                   static_cast<unsigned long>(der.size()), &m_Key);
        if (err != CRYPT_OK)
            throwCryptError("rsa_import", err);
    }
    ~ImportedKey() { rsa_free(&m_Key); }
    ImportedKey(const ImportedKey &) = delete;
    ImportedKey &operator=(const ImportedKey &) = delete;
    rsa_key *get() { return &m_Key; }

private:
    rsa_key m_Key{};
};

} // namespace

void initCrypto()
{
    if (register_prng(&sprng_desc) == -1)
        throw crypt_exception("Error registering sprng");
    ltc_mp = ltm_desc;
    if (register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    g_Sha1Index = find_hash("sha1");
    g_SprngIndex = find_prng("sprng");
}

bool verifyPssSignature(const QByteArray &content, const QByteArray &signature,
                        const QByteArray &publicKeyDer)
{
    if (g_Sha1Index < 0)
        throw crypt_exception("crypto module not initialised");
    ImportedKey key(publicKeyDer.isEmpty() ? verificationKey() : publicKeyDer);

    unsigned char digest[20];
    unsigned long digestLength = sizeof digest;
    int err = hash_memory(g_Sha1Index, reinterpret_cast<const unsigned char *>(content.constData()),
                          static_cast<unsigned long>(content.size()), digest, &digestLength);
    if (err != CRYPT_OK)
        throwCryptError("hash_memory", err);

    int valid = 0;
    err = rsa_verify_hash_ex(reinterpret_cast<const unsigned char *>(signature.constData()),
                             static_cast<unsigned long>(signature.size()), digest, digestLength,
                             LTC_PKCS_1_PSS, g_Sha1Index, kSaltLength, &valid, key.get());
    if (err != CRYPT_OK)
        throwCryptError("rsa_verify_hash", err);
    return valid == 1;
}
