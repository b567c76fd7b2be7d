/*
 * Sets up libtomcrypt once and bridges Qt byte arrays to the signing library's verifier.
 * verifyWithTrustedKeys depends on initCrypto having completed, because g_Initialised stays false
 * until every registration succeeded and was found again.
 */
#include "crypto.h"

#include "pss.h"
#include "signatureset.h"

#include <tomcrypt.h>

namespace {

bool g_Initialised = false;

Bytes toBytes(const QByteArray &data)
{
    return Bytes(data.begin(), data.end());
}

} // namespace

void initCrypto()
{
    if (register_prng(&sprng_desc) == -1)
        throw crypt_exception("Error registering sprng");
    ltc_mp = ltm_desc;
    if (register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    if (register_hash(&sha256_desc) == -1)
        throw crypt_exception("Error registering sha256");
    g_Initialised = find_hash("sha1") >= 0 && find_hash("sha256") >= 0 && find_prng("sprng") >= 0;
}

bool verifyWithTrustedKeys(const QByteArray &content, const QByteArray &primary, const QByteArray &extra,
                           bool *extraMalformed)
{
    // Before a successful initCrypto every check reports no verification, and *extraMalformed is
    // left untouched.
    if (!g_Initialised)
        return false;
    std::vector<Bytes> keys;
    for (const QByteArray &key : trustedKeys())
        keys.push_back(toBytes(key));
    return vm3sign::verifyWithTrustedKeys(keys, toBytes(content), toBytes(primary), toBytes(extra), extraMalformed);
}
