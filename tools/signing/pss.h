#pragma once
// Product ini signatures: RSASSA-PSS over the digest of a file's content,
// with DER-encoded PKCS #1 keys. The key's modulus size selects the scheme:
//
//   legacy  1024-bit key, SHA-1, MGF1 with SHA-1, 8-byte salt (every
//           installation made before the modern scheme trusts such a key)
//   modern  3072-bit key, SHA-256, MGF1 with SHA-256, 32-byte salt
//
// A signature is the raw RSA value, exactly as many bytes as the modulus.
// Shared by vm3sign, vm3publish and the updater, which all verify here.
//
// Signing is deterministic: the salt is derived from the key and the digest,
// so the same file signed with the same key gives the same bytes (a
// published image can be rebuilt and compared). PSS does not need a random
// salt for its security; a fixed one per message is as strong.
#include "bytes.h"

#include <string>
#include <vector>

namespace vm3sign {

enum class Scheme { Legacy, Modern };

struct SchemeParameters {
    Scheme scheme;
    int modulusBits;
    const char *hash; // libtomcrypt's name of the message digest and of MGF1's hash
    unsigned long saltLength;
    const char *name;
};

// The scheme a modulus of this many bits selects; null for any other size.
const SchemeParameters *schemeForModulusBits(int bits);
const SchemeParameters &schemeParameters(Scheme scheme);

// Registers the algorithms; call once before anything else (repeating it is
// harmless). False with a message when libtomcrypt refuses.
bool initSigning(std::string *error);

// A new key pair of the scheme (exponent 65537): DER of RSAPrivateKey and RSAPublicKey.
bool generateKeyPair(Scheme scheme, Bytes &privateDer, Bytes &publicDer, std::string *error);

// Signs content with a private key by its scheme; false with a message for a
// key that is not a private RSA key of a known size or when libtomcrypt fails.
bool signContent(const Bytes &privateDer, const Bytes &content, Bytes &signature, std::string *error);

// The public half (RSAPublicKey DER) of a private key.
bool publicKeyOf(const Bytes &privateDer, Bytes &publicDer, std::string *error);

// The scheme of a public or private key; false for an unusable key or a modulus of another size.
bool schemeOfKey(const Bytes &der, const SchemeParameters **scheme, std::string *error);

// The one signature check, for the updater and the publishing tools alike.
// *valid tells whether signature verifies content with the key. A malformed
// signature (wrong length, bad padding, empty) is simply not valid, never an
// error. False, with a message naming the failing operation ("rsa_import: ..."),
// only for a key that is unusable or of a size without a scheme.
bool verifyContent(const Bytes &publicDer, const Bytes &content, const Bytes &signature, bool *valid,
                   std::string *error);

} // namespace vm3sign
