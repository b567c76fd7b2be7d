/*
 * Produces and checks files signed by several keys. signWithKeys signs the content with each
 * private key through pss.cpp, keeps the first legacy signer's signature as the primary one, and
 * encodes the rest with their key ids in the F.sigs form. verifyWithTrustedKeys decodes those
 * bytes, treating a malformed set as empty. It then tries each trusted key in turn, first on the
 * primary signature and then on the entry whose id is that key's keyIdOf.
 */
#include "signatureset.h"

#include "pss.h"

#include <tomcrypt.h>

#include <algorithm>
#include <cstring>

namespace vm3sign {

namespace {

// 8 for "VM3SIGS1": sizeof counts the terminating zero, which the format leaves out.
constexpr size_t kMagicSize = sizeof kExtraSignaturesMagic - 1;

bool isSignatureSize(size_t size)
{
    // Derived from the scheme table: 1024 / 8 = 128 and 3072 / 8 = 384 bytes.
    return size == size_t(schemeParameters(Scheme::Legacy).modulusBits / 8) ||
           size == size_t(schemeParameters(Scheme::Modern).modulusBits / 8);
}

bool hasRepeatedIds(const std::vector<KeyedSignature> &entries)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (entries[i].keyId == entries[j].keyId)
                return true;
        }
    }
    return false;
}

bool verifies(const Bytes &key, const Bytes &content, const Bytes &signature)
{
    // An unusable trusted key verifies nothing; the build checks the keys it compiles in.
    bool valid = false;
    // With a null error the message is dropped, and an unusable key counts the same as a signature
    // that does not verify.
    return verifyContent(key, content, signature, &valid, nullptr) && valid;
}

} // namespace

Bytes keyIdOf(const Bytes &publicDer)
{
    static const unsigned char kNothing = 0;
    hash_state state;
    Bytes id(kKeyIdSize, 0);
    sha256_init(&state);
    sha256_process(&state, publicDer.empty() ? &kNothing : publicDer.data(),
                   static_cast<unsigned long>(publicDer.size()));
    sha256_done(&state, id.data());
    return id;
}

bool encodeExtraSignatures(const std::vector<KeyedSignature> &entries, Bytes &out)
{
    if (entries.empty() || entries.size() > kMaxExtraSignatures || hasRepeatedIds(entries))
        return false;
    out.assign(kExtraSignaturesMagic, kExtraSignaturesMagic + kMagicSize);
    out.push_back(static_cast<uint8_t>(entries.size()));
    for (const KeyedSignature &entry : entries) {
        if (entry.keyId.size() != kKeyIdSize || !isSignatureSize(entry.signature.size()))
            return false;
        out.insert(out.end(), entry.keyId.begin(), entry.keyId.end());
        // The length is written big-endian: 384 becomes 0x01 0x80, and 128 becomes 0x00 0x80.
        out.push_back(static_cast<uint8_t>(entry.signature.size() >> 8));
        out.push_back(static_cast<uint8_t>(entry.signature.size() & 0xff));
        out.insert(out.end(), entry.signature.begin(), entry.signature.end());
    }
    return true;
}

bool decodeExtraSignatures(const unsigned char *data, size_t size, std::vector<KeyedSignature> &entries)
{
    entries.clear();
    // Requires at least the magic and the count byte and at most 8 + 1 + 8 × (32 + 2 + 384) = 3353
    // bytes, checked before any byte is read.
    if (size < kMagicSize + 1 || size > kMaxExtraSignaturesSize ||
        std::memcmp(data, kExtraSignaturesMagic, kMagicSize) != 0)
        return false;
    const size_t count = data[kMagicSize];
    size_t at = kMagicSize + 1;
    for (size_t i = 0; i < count; ++i) {
        // at never passes size, so these subtractions cannot wrap; a short tail stops the loop
        // with fewer entries than count.
        if (size - at < kKeyIdSize + 2)
            break;
        KeyedSignature entry;
        entry.keyId.assign(data + at, data + at + kKeyIdSize);
        at += kKeyIdSize;
        const size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (!isSignatureSize(length) || size - at < length)
            break;
        entry.signature.assign(data + at, data + at + length);
        at += length;
        entries.push_back(std::move(entry));
    }
    // A count of 2 with bytes for only one entry leaves one entry, so the set is refused; a count
    // of 0, trailing bytes or a repeated id also refuse it.
    const bool exact = count >= 1 && count <= kMaxExtraSignatures && entries.size() == count && at == size &&
                       !hasRepeatedIds(entries);
    if (!exact)
        entries.clear();
    return exact;
}

bool signWithKeys(const std::vector<Bytes> &privateKeys, const Bytes &content, Bytes &primary, Bytes &extra,
                  std::string *error)
{
    // One key for F.sig plus at most kMaxExtraSignatures for F.sigs, 9 keys in all.
    if (privateKeys.empty() || privateKeys.size() > kMaxExtraSignatures + 1) {
        if (error)
            *error = "between 1 and " + std::to_string(kMaxExtraSignatures + 1) + " keys sign a file";
        return false;
    }
    struct Signer {
        Bytes id;
        Bytes signature;
        bool legacy;
    };
    std::vector<Signer> signers;
    for (const Bytes &key : privateKeys) {
        Signer signer;
        Bytes publicDer;
        const SchemeParameters *scheme = nullptr;
        // Any failing step ends signing with that step's message; publicKeyOf also rejects a
        // public key given in place of a private one.
        if (!publicKeyOf(key, publicDer, error) || !schemeOfKey(publicDer, &scheme, error) ||
            !signContent(key, content, signer.signature, error))
            return false;
        signer.id = keyIdOf(publicDer);
        signer.legacy = scheme->scheme == Scheme::Legacy;
        for (const Signer &other : signers) {
            if (other.id == signer.id) {
                if (error)
                    *error = "the same key is given twice";
                return false;
            }
        }
        signers.push_back(std::move(signer));
    }
    // Installations made before key rotation read F.sig alone, with their legacy key.
    const auto first = std::find_if(signers.begin(), signers.end(), [](const Signer &s) { return s.legacy; });
    // Keys [modern A, legacy B, legacy C] make B's signature primary and put A and C, in that
    // order, into F.sigs; with no legacy key the first signer is primary.
    const size_t primaryIndex = first == signers.end() ? 0 : size_t(first - signers.begin());
    primary = signers[primaryIndex].signature;
    std::vector<KeyedSignature> others;
    for (size_t i = 0; i < signers.size(); ++i) {
        if (i != primaryIndex)
            others.push_back({signers[i].id, signers[i].signature});
    }
    extra.clear();
    if (!others.empty() && !encodeExtraSignatures(others, extra)) {
        if (error)
            *error = "the signatures do not fit the signature file";
        return false;
    }
    return true;
}

bool verifyWithTrustedKeys(const std::vector<Bytes> &trustedKeys, const Bytes &content, const Bytes &primary,
                           const Bytes &extra, bool *extraMalformed, size_t *verifiedBy)
{
    std::vector<KeyedSignature> entries;
    // A malformed extra leaves entries empty, so only the primary signature can verify.
    const bool malformed = !extra.empty() && !decodeExtraSignatures(extra.data(), extra.size(), entries);
    if (extraMalformed)
        *extraMalformed = malformed;
    for (size_t k = 0; k < trustedKeys.size(); ++k) {
        const Bytes &key = trustedKeys[k];
        bool valid = verifies(key, content, primary);
        if (!valid) {
            const Bytes id = keyIdOf(key);
            // An entry is tried only with the trusted key of its id; once valid is true, || skips
            // the remaining verifications.
            for (const KeyedSignature &entry : entries)
                valid = valid || (entry.keyId == id && verifies(key, content, entry.signature));
        }
        if (valid) {
            if (verifiedBy)
                *verifiedBy = k;
            return true;
        }
    }
    return false;
}

} // namespace vm3sign
