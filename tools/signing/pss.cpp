/*
 * Signs and verifies content with RSASSA-PSS through libtomcrypt, which does its big-number work
 * with libtommath. initSigning registers the generators and hashes and keeps their indices in
 * file-level globals, so it must run before keys are made or used. Each public call builds a Key,
 * which owns one rsa_key and frees it on destruction, and picks the scheme from the key's modulus
 * bits before it hashes the content. The signing salt comes from a ChaCha20 generator seeded by a
 * SHA-512 hash of a label, the private DER and the digest, so signing is repeatable.
 */
#include "pss.h"

#include <tomcrypt.h>

#include <cstring>

namespace vm3sign {

namespace {

constexpr long kPublicExponent = 65537;
constexpr char kSaltLabel[] = "vm3 pss salt";

// Searched by schemeForModulusBits and indexed by schemeParameters, which expects Legacy at index
// 0 and Modern at index 1.
const SchemeParameters kSchemes[] = {
    {Scheme::Legacy, 1024, "sha1", 8, "RSA-1024 PSS SHA-1"},
    {Scheme::Modern, 3072, "sha256", 32, "RSA-3072 PSS SHA-256"},
};

int g_Sha512 = -1;
int g_Sprng = -1;
int g_Chacha = -1;

// True for any status but CRYPT_OK, after writing "operation: libtomcrypt message" when error is
// non-null, so callers chain calls with !failed(...).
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
        return !failed(importStatus(der.data(), der.size()), "rsa_import", error);
    }
    // libtomcrypt's status of the import, for callers that report it themselves.
    int importStatus(const unsigned char *der, size_t size)
    {
        // m_Valid follows each import's outcome, so the destructor frees only a key that
        // libtomcrypt filled in.
        const int err = rsa_import(der, static_cast<unsigned long>(size), &m_Key);
        m_Valid = err == CRYPT_OK;
        return err;
    }
    bool importPrivate(const Bytes &der, std::string *error)
    {
        if (!import(der, error))
            return false;
        // rsa_import also accepts public keys, but signing needs the private half, so a public key
        // is refused here.
        if (m_Key.type != PK_PRIVATE) {
            if (error)
                *error = "not a private key";
            return false;
        }
        return true;
    }
    bool generate(const SchemeParameters &scheme, std::string *error)
    {
        prng_state prng{};
        // The modulus size is given in bytes: 3072 bits become 384.
        if (failed(rsa_make_key(&prng, g_Sprng, scheme.modulusBits / 8, kPublicExponent, &m_Key), "rsa_make_key",
                   error))
            return false;
        m_Valid = true;
        return true;
    }
    // The scheme the modulus selects; null (with a message) for another size.
    const SchemeParameters *scheme(std::string *error)
    {
        // A 3072-bit modulus finds the modern scheme, while a 2048-bit one finds none and gets the
        // error message.
        const int bits = ltc_mp.count_bits(m_Key.N);
        const SchemeParameters *found = schemeForModulusBits(bits);
        if (!found && error)
            *error = "a " + std::to_string(bits) + "-bit key has no signature scheme (1024 or 3072 bits expected)";
        return found;
    }
    bool exportDer(int type, Bytes &out, std::string *error)
    {
        // 4096 bytes is the room offered to rsa_export, which reports the size it wrote in length;
        // the resize keeps only that many bytes.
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
    // sizeof counts the label's terminating zero, so that byte is part of the seed input and comes
    // before the key bytes.
    Bytes seedInput(kSaltLabel, kSaltLabel + sizeof kSaltLabel);
    seedInput.insert(seedInput.end(), privateDer.begin(), privateDer.end());
    seedInput.insert(seedInput.end(), digest.begin(), digest.end());
    Bytes seed;
    if (!digestOf(g_Sha512, seedInput.data(), seedInput.size(), seed, error))
        return false;
    // The && chain stops at the first failing step; the generator can only be used after start,
    // add_entropy and ready, in that order.
    return !failed(chacha20_prng_start(&prng), "chacha20_prng_start", error) &&
           !failed(chacha20_prng_add_entropy(seed.data(), static_cast<unsigned long>(seed.size()), &prng),
                   "chacha20_prng_add_entropy", error) &&
           !failed(chacha20_prng_ready(&prng), "chacha20_prng_ready", error);
}

} // namespace

const SchemeParameters *schemeForModulusBits(int bits)
{
    for (const SchemeParameters &scheme : kSchemes) {
        if (scheme.modulusBits == bits)
            return &scheme;
    }
    return nullptr;
}

const SchemeParameters &schemeParameters(Scheme scheme)
{
    return kSchemes[scheme == Scheme::Legacy ? 0 : 1];
}

bool initSigning(std::string *error)
{
    // The math descriptor must be set before any RSA call, because libtomcrypt does its big-number
    // work through it.
    ltc_mp = ltm_desc;
    g_Sprng = register_prng(&sprng_desc);
    g_Chacha = register_prng(&chacha20_prng_desc);
    g_Sha512 = register_hash(&sha512_desc);
    // SHA-1 and SHA-256 are found later by name through find_hash, so their indices are not kept.
    // register_hash returns the existing index for an algorithm already registered, which is what
    // lets initSigning run again.
    const bool schemeHashes = register_hash(&sha1_desc) >= 0 && register_hash(&sha256_desc) >= 0;
    if (g_Sprng < 0 || g_Chacha < 0 || g_Sha512 < 0 || !schemeHashes) {
        if (error)
            *error = "cannot register the signing algorithms";
        return false;
    }
    return true;
}

bool generateKeyPair(Scheme scheme, Bytes &privateDer, Bytes &publicDer, std::string *error)
{
    Key key;
    // Short-circuit order: the private DER is exported only after generation succeeds, and the
    // public one only after that.
    return key.generate(schemeParameters(scheme), error) && key.exportDer(PK_PRIVATE, privateDer, error) &&
           key.exportDer(PK_PUBLIC, publicDer, error);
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
    // The key's modulus, not the caller, decides the hash and the salt length.
    const SchemeParameters *scheme = key.scheme(error);
    if (!scheme)
        return false;
    const int hash = find_hash(scheme->hash);
    Bytes digest;
    if (!digestOf(hash, content.data(), content.size(), digest, error))
        return false;
    prng_state prng{};
    if (!seedSaltGenerator(privateDer, digest, prng, error))
        return false;
    // 1024 bytes is more than the largest modulus, 384 bytes; length comes back as the real
    // signature size.
    signature.assign(1024, 0);
    unsigned long length = static_cast<unsigned long>(signature.size());
    const int err = rsa_sign_hash_ex(digest.data(), static_cast<unsigned long>(digest.size()), signature.data(),
                                     &length, LTC_PKCS_1_PSS, &prng, g_Chacha, hash, scheme->saltLength, key.get());
    chacha20_prng_done(&prng);
    if (failed(err, "rsa_sign_hash", error))
        return false;
    signature.resize(length);
    return true;
}

bool schemeOfKey(const Bytes &der, const SchemeParameters **scheme, std::string *error)
{
    Key key;
    // *scheme is assigned before the null check, so it may be set to null when the size has no
    // scheme; after a failed import it is left as it was.
    return key.import(der, error) && (*scheme = key.scheme(error)) != nullptr;
}

bool verifyContent(const Bytes &publicDer, const Bytes &content, const Bytes &signature, bool *valid,
                   std::string *error)
{
    *valid = false;
    Key key;
    if (!key.import(publicDer, error))
        return false;
    const SchemeParameters *scheme = key.scheme(error);
    if (!scheme)
        return false;
    const int hash = find_hash(scheme->hash);
    // A scheme hash missing from the registry, as when initSigning has not run, is reported as an
    // error rather than as an invalid signature.
    if (hash < 0) {
        if (error)
            *error = std::string("find_hash: ") + scheme->hash + " is not registered";
        return false;
    }
    Bytes digest;
    if (!digestOf(hash, content.data(), content.size(), digest, error))
        return false;
    // The signature's bytes are only read; an empty one still needs an address.
    static const unsigned char kNothing = 0;
    int status = 0;
    // libtomcrypt refuses a signature of the wrong length or padding with an
    // error of its own: for the caller that is simply a signature that does
    // not verify.
    const int err = rsa_verify_hash_ex(
        signature.empty() ? &kNothing : signature.data(), static_cast<unsigned long>(signature.size()), digest.data(),
        static_cast<unsigned long>(digest.size()), LTC_PKCS_1_PSS, hash, scheme->saltLength, &status, key.get());
    *valid = err == CRYPT_OK && status == 1;
    return true;
}

} // namespace vm3sign
