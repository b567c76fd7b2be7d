#include "pss.h"

#include <tomcrypt.h>

#include <cstring>

namespace vm3sign {

namespace {

constexpr long kPublicExponent = 65537;
constexpr unsigned long kSaltLength = 8;
constexpr char kSaltLabel[] = "vm3 pss salt";

int g_Sha1 = -1;
int g_Sha512 = -1;
int g_Sprng = -1;
int g_Chacha = -1;

bool failed(int err, const char *operation, std::string *error)
{
    if (err == CRYPT_OK)
        return false;
    if (error)
        *error = std::string(operation) + ": " + error_to_string(err);
    return true;
}

class Key
{
public:
    Key() = default;
    ~Key()
    {
        if (m_Valid)
            rsa_free(&m_Key);
    }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;

    bool import(const Bytes &der, std::string *error)
    {
        if (failed(rsa_import(der.data(), static_cast<unsigned long>(der.size()), &m_Key), "rsa_import", error))
            return false;
        m_Valid = true;
        return true;
    }
    bool importPrivate(const Bytes &der, std::string *error)
    {
        if (!import(der, error))
            return false;
        if (m_Key.type != PK_PRIVATE) {
            if (error)
                *error = "not a private key";
            return false;
        }
        return true;
    }
    bool generate(std::string *error)
    {
        prng_state prng{};
        if (failed(rsa_make_key(&prng, g_Sprng, kKeyBits / 8, kPublicExponent, &m_Key), "rsa_make_key", error))
            return false;
        m_Valid = true;
        return true;
    }
    bool exportDer(int type, Bytes &out, std::string *error)
    {
        out.assign(4096, 0);
        unsigned long length = static_cast<unsigned long>(out.size());
        if (failed(rsa_export(out.data(), &length, type, &m_Key), "rsa_export", error))
            return false;
        out.resize(length);
        return true;
    }
    rsa_key *get() { return &m_Key; }

private:
    rsa_key m_Key{};
    bool m_Valid = false;
};

bool digestOf(int hash, const unsigned char *data, size_t size, Bytes &digest, std::string *error)
{
    // The hash refuses a null pointer even for no bytes (an empty vector's data()).
    static const unsigned char kNothing = 0;
    if (size == 0)
        data = &kNothing;
    digest.assign(hash_descriptor[hash].hashsize, 0);
    unsigned long length = static_cast<unsigned long>(digest.size());
    return !failed(hash_memory(hash, data, static_cast<unsigned long>(size), digest.data(), &length), "hash_memory",
                   error);
}

// A generator that yields the same bytes for the same key and digest.
bool seedSaltGenerator(const Bytes &privateDer, const Bytes &digest, prng_state &prng, std::string *error)
{
    Bytes seedInput(kSaltLabel, kSaltLabel + sizeof kSaltLabel);
    seedInput.insert(seedInput.end(), privateDer.begin(), privateDer.end());
    seedInput.insert(seedInput.end(), digest.begin(), digest.end());
    Bytes seed;
    if (!digestOf(g_Sha512, seedInput.data(), seedInput.size(), seed, error))
        return false;
    return !failed(chacha20_prng_start(&prng), "chacha20_prng_start", error)
           && !failed(chacha20_prng_add_entropy(seed.data(), static_cast<unsigned long>(seed.size()), &prng),
                      "chacha20_prng_add_entropy", error)
           && !failed(chacha20_prng_ready(&prng), "chacha20_prng_ready", error);
}

} // namespace

bool initSigning(std::string *error)
{
    ltc_mp = ltm_desc;
    g_Sprng = register_prng(&sprng_desc);
    g_Chacha = register_prng(&chacha20_prng_desc);
    g_Sha1 = register_hash(&sha1_desc);
    g_Sha512 = register_hash(&sha512_desc);
    if (g_Sprng < 0 || g_Chacha < 0 || g_Sha1 < 0 || g_Sha512 < 0) {
        if (error)
            *error = "cannot register the signing algorithms";
        return false;
    }
    return true;
}

bool generateKeyPair(Bytes &privateDer, Bytes &publicDer, std::string *error)
{
    Key key;
    return key.generate(error) && key.exportDer(PK_PRIVATE, privateDer, error)
           && key.exportDer(PK_PUBLIC, publicDer, error);
}

bool publicKeyOf(const Bytes &privateDer, Bytes &publicDer, std::string *error)
{
    Key key;
    return key.importPrivate(privateDer, error) && key.exportDer(PK_PUBLIC, publicDer, error);
}

bool signContent(const Bytes &privateDer, const Bytes &content, Bytes &signature, std::string *error)
{
    Key key;
    if (!key.importPrivate(privateDer, error))
        return false;
    Bytes digest;
    if (!digestOf(g_Sha1, content.data(), content.size(), digest, error))
        return false;
    prng_state prng{};
    if (!seedSaltGenerator(privateDer, digest, prng, error))
        return false;
    signature.assign(1024, 0);
    unsigned long length = static_cast<unsigned long>(signature.size());
    const int err = rsa_sign_hash_ex(digest.data(), static_cast<unsigned long>(digest.size()), signature.data(),
                                     &length, LTC_PKCS_1_PSS, &prng, g_Chacha, g_Sha1, kSaltLength, key.get());
    chacha20_prng_done(&prng);
    if (failed(err, "rsa_sign_hash", error))
        return false;
    signature.resize(length);
    return true;
}

bool verifyContent(const Bytes &publicDer, const Bytes &content, const Bytes &signature, bool *valid,
                   std::string *error)
{
    *valid = false;
    Key key;
    if (!key.import(publicDer, error))
        return false;
    Bytes digest;
    if (!digestOf(g_Sha1, content.data(), content.size(), digest, error))
        return false;
    int status = 0;
    const int err = rsa_verify_hash_ex(signature.data(), static_cast<unsigned long>(signature.size()), digest.data(),
                                       static_cast<unsigned long>(digest.size()), LTC_PKCS_1_PSS, g_Sha1,
                                       kSaltLength, &status, key.get());
    *valid = err == CRYPT_OK && status == 1;
    return true;
}

} // namespace vm3sign
