// The extra signature file (F.sigs) a server hands to the updater: any input
// is rejected or read in its one exact form, which writes back to the same
// bytes, and checking it against a trusted key stays inside it.
#include "fuzzseeds.h"
#include "pss.h"
#include "signatureset.h"

#include <cstdlib>

namespace {

struct Signers {
    Bytes legacyPrivate, legacyPublic, modernPrivate, modernPublic;
};

void init()
{
    static const bool ready = [] {
        std::string error;
        return vm3sign::initSigning(&error);
    }();
    if (!ready)
        std::abort();
}

const Bytes kContent = fuzzseeds::bytesOf("; vm3-release version=2 step=client published=2026-02-15T12:00:00Z\n");

} // namespace

std::vector<Bytes> fuzzSeeds()
{
    init();
    Signers s;
    if (!vm3sign::generateKeyPair(vm3sign::Scheme::Legacy, s.legacyPrivate, s.legacyPublic, nullptr) ||
        !vm3sign::generateKeyPair(vm3sign::Scheme::Modern, s.modernPrivate, s.modernPublic, nullptr))
        std::abort();
    std::vector<Bytes> seeds;
    for (const std::vector<Bytes> &keys :
         {std::vector<Bytes>{s.legacyPrivate, s.modernPrivate}, std::vector<Bytes>{s.modernPrivate, s.legacyPrivate}}) {
        Bytes primary;
        Bytes extra;
        if (!vm3sign::signWithKeys(keys, kContent, primary, extra, nullptr))
            std::abort();
        seeds.push_back(extra);
    }
    // Eight entries, the most the form holds.
    std::vector<vm3sign::KeyedSignature> entries;
    for (int i = 0; i < 8; ++i)
        entries.push_back({Bytes(vm3sign::kKeyIdSize, uint8_t(i)), Bytes(i % 2 ? 384 : 128, uint8_t(i))});
    Bytes full;
    if (!vm3sign::encodeExtraSignatures(entries, full))
        std::abort();
    seeds.push_back(full);
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init();
    std::vector<vm3sign::KeyedSignature> entries;
    if (vm3sign::decodeExtraSignatures(data, size, entries)) {
        Bytes again;
        if (!vm3sign::encodeExtraSignatures(entries, again) || again != Bytes(data, data + size))
            std::abort();
    } else if (!entries.empty()) {
        std::abort();
    }
    // A key whose id the input may name: the demo-sized signature check runs on it.
    static Bytes legacyPublic;
    if (legacyPublic.empty()) {
        Bytes legacyPrivate;
        if (!vm3sign::generateKeyPair(vm3sign::Scheme::Legacy, legacyPrivate, legacyPublic, nullptr))
            std::abort();
    }
    const Bytes extra(data, data + size);
    bool malformed = false;
    if (vm3sign::verifyWithTrustedKeys({legacyPublic}, kContent, Bytes(128, 0), extra, &malformed))
        std::abort(); // nothing here is a signature of that fresh key
    return 0;
}
