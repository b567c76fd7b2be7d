// Executable readers on arbitrary bytes: detection, disassembly, trimming,
// encoding and writing (and the PE table readers of the patch generator)
// must fail cleanly or succeed without reading outside
// the input; a written program must read back and assemble without a fault.
// With VM3_FUZZ_WRITE_SEEDS=DIR set, the target first writes small
// executables of every kind into DIR as a seed corpus and exits.
#include "assemblylisting.h"
#include "disassembler.h"
#include "encodedprogram.h"
#include "fuzzseeds.h"
#include "patchstatus.h"
#include "petables.h"
#include "streams.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace vm3patching;

std::vector<Bytes> fuzzSeeds()
{
    return fuzzseeds::executables();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Readers borrow the range: give them an exact heap copy so that ASan
    // sees any read past its end.
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (!copy)
        return 0;
    if (size)
        std::memcpy(copy, data, size);

    // The PE tables the patch generator reads for its search.
    GrowableArray<RuntimeFunction> functions;
    GrowableArray<Export> exports;
    readRuntimeFunctions(copy, size, &functions);
    readExports(copy, size, &exports);
    for (const Export &e : exports) {
        if (e.name < copy || e.name + e.nameLength >= copy + size || e.name[e.nameLength] != 0)
            std::abort();
    }

    std::unique_ptr<AssemblyListing> listing;
    const int parsed = parseDetectedExecutable(copy, size, &listing);
    if (parsed == STATUS_OK) {
        if (!listing)
            std::abort();
        std::unique_ptr<EncodedProgram> program;
        if (TrimLabels(listing.get()) == STATUS_OK && encodeListing(*listing, &program) == STATUS_OK) {
            ByteSinkSet sinks;
            if (writeEncodedProgram(*program, &sinks) != STATUS_OK)
                std::abort();
            ByteSink blob;
            ByteSourceSet sources;
            std::unique_ptr<EncodedProgram> read;
            if (!sinks.copyTo(blob) || !sources.init(blob.data(), blob.length()) ||
                readEncodedProgram(&sources, &read) != STATUS_OK)
                std::abort();
            ByteSink assembled;
            assembleProgram(read.get(), &assembled);
        }
    } else if (parsed != STATUS_NOT_EXECUTABLE && parsed != STATUS_DISASSEMBLY_FAILED) {
        std::abort();
    }
    std::free(copy);
    return 0;
}
