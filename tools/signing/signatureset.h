#pragma once
// A file signed by several keys at once, so that a key can be replaced
// without a flag day. For a file F:
//
//   F.sig   one raw signature (pss.h), as it always was: that of the first
//           legacy key among the signers, else that of the first signer.
//           Updaters made before key rotation read this file alone.
//   F.sigs  the signatures of the other signers, only when there are any:
//             "VM3SIGS1"            8 bytes
//             count                 1 byte, 1 to kMaxExtraSignatures
//             count entries, each
//               key id              32 bytes: SHA-256 of the signer's RSAPublicKey DER
//               length              2 bytes, big-endian: the signer's modulus size
//                                   in bytes, 128 or 384
//               signature           length bytes
//           and nothing after the last entry. Key ids are unique.
//
// A file is accepted when any signature present verifies with any trusted
// key: F.sig with each trusted key of its length, an entry of F.sigs with the
// trusted key of its id. An F.sigs that is not exactly of this form counts
// as holding no signatures.
#include "bytes.h"

#include <string>
#include <vector>

namespace vm3sign {

constexpr char kExtraSignaturesMagic[] = "VM3SIGS1"; // without its terminating zero
constexpr size_t kKeyIdSize = 32;
constexpr size_t kMaxExtraSignatures = 8;
constexpr size_t kMaxSignatureSize = 384;
constexpr size_t kMaxExtraSignaturesSize = (sizeof kExtraSignaturesMagic - 1) + 1 +
                                           kMaxExtraSignatures * (kKeyIdSize + 2 + kMaxSignatureSize);

struct KeyedSignature {
    Bytes keyId;
    Bytes signature;
};

// SHA-256 of the public key's DER; the key is not otherwise checked.
Bytes keyIdOf(const Bytes &publicDer);

// False when the entries do not fit the form (count, id or signature sizes, repeated ids).
bool encodeExtraSignatures(const std::vector<KeyedSignature> &entries, Bytes &out);
// False, with no entries, for anything that is not exactly of the form.
bool decodeExtraSignatures(const unsigned char *data, size_t size, std::vector<KeyedSignature> &entries);

// Signs content with every private key (at least one, no key twice): the
// signature for F.sig, and the F.sigs content (empty for a single signer).
bool signWithKeys(const std::vector<Bytes> &privateKeys, const Bytes &content, Bytes &primary, Bytes &extra,
                  std::string *error);

// Whether any signature verifies with any trusted public key (see above).
// extra is the content of F.sigs, empty when there is none; *extraMalformed
// tells whether a present F.sigs was ignored. verifiedBy receives the index
// of the key that verified.
bool verifyWithTrustedKeys(const std::vector<Bytes> &trustedKeys, const Bytes &content, const Bytes &primary,
                           const Bytes &extra, bool *extraMalformed = nullptr, size_t *verifiedBy = nullptr);

} // namespace vm3sign
