#pragma once
// Product ini signatures: RSASSA-PSS (SHA-1, MGF1 with SHA-1, 8-byte salt)
// over the SHA-1 digest of a file's content, with DER-encoded PKCS #1 keys.
// Shared by vm3sign and vm3publish.
//
// Signing is deterministic: the salt is derived from the key and the digest,
// so the same file signed with the same key gives the same bytes (a
// published image can be rebuilt and compared). PSS does not need a random
// salt for its security; a fixed one per message is as strong.
#include "bytes.h"

#include <string>

namespace vm3sign {

constexpr int kKeyBits = 1024;

// Registers the algorithms; call once before anything else. False with a
// message when libtomcrypt refuses.
bool initSigning(std::string *error);

// A new key pair (exponent 65537): DER of RSAPrivateKey and RSAPublicKey.
bool generateKeyPair(Bytes &privateDer, Bytes &publicDer, std::string *error);

// Signs content with a private key; false with a message for a key that is
// not a private RSA key or when libtomcrypt fails.
bool signContent(const Bytes &privateDer, const Bytes &content, Bytes &signature, std::string *error);

// The public half (RSAPublicKey DER) of a private key.
bool publicKeyOf(const Bytes &privateDer, Bytes &publicDer, std::string *error);

// Checks a signature. A malformed signature (wrong length, bad padding) is
// simply not valid; false is returned only for an unusable key.
bool verifyContent(const Bytes &publicDer, const Bytes &content, const Bytes &signature, bool *valid,
                   std::string *error);

} // namespace vm3sign
