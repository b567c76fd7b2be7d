// Ensemble patches from arbitrary bytes against one fixed small executable:
// every input must end in a status, never in a read outside the patch or the
// old file. With VM3_FUZZ_WRITE_SEEDS=DIR set, the target first writes valid
// patches into DIR as a seed corpus and exits.
#include "ensemblepatch.h"
#include "ensemblepatchwriter.h"
#include "fuzzseeds.h"
#include "patchstatus.h"
#include "streams.h"

#include <cstdlib>
#include <vector>

using namespace vm3patching;

namespace {

using namespace fuzzseeds;

const Bytes &oldFile()
{
    static const Bytes old = x86Library(0);
    return old;
}

Bytes patchTo(const Bytes &newFile)
{
    Bytes patch;
    if (!writeEnsemblePatch(oldFile().data(), oldFile().size(), newFile.data(), newFile.size(), patch))
        std::abort();
    return patch;
}

} // namespace

// Patches made by the publishing side's writer: to another version of the
// library (an element), to the same file, and to a file that is no
// executable (the final difference alone).
std::vector<Bytes> fuzzSeeds()
{
    const std::vector<Bytes> all = {patchTo(x86Library(1)), patchTo(x86Library(0)),
                                    patchTo(bytesOf("no executable in here, just text"))};
    for (const Bytes &seed : all) {
        ByteSource source(seed.data(), seed.size());
        ByteSink output;
        if (applyEnsemblePatch(oldFile().data(), oldFile().size(), &source, &output) != STATUS_OK)
            std::abort(); // a seed that does not apply is no seed
    }
    return all;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSource patch(data, size);
    ByteSink output;
    const PatchStatus status = applyEnsemblePatch(oldFile().data(), oldFile().size(), &patch, &output);
    if (status == STATUS_OK) {
        ByteSource header(data, size);
        EnsemblePatchHeader fields;
        if (readEnsemblePatchHeader(&header, &fields) != STATUS_OK ||
            contentChecksum(output.data(), output.length()) != fields.targetChecksum)
            std::abort();
    }
    return 0;
}
