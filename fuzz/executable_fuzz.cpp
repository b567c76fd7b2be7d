// Executable readers on arbitrary bytes: detection, disassembly, trimming,
// encoding and writing must fail cleanly or succeed without reading outside
// the input; a written program must read back and assemble without a fault.
// With VM3_FUZZ_WRITE_SEEDS=DIR set, the target first writes small
// executables of every kind into DIR as a seed corpus and exits.
#include "assemblylisting.h"
#include "disassembler.h"
#include "encodedprogram.h"
#include "fuzzseeds.h"
#include "patchstatus.h"
#include "streams.h"

#include "syntheticexecutables.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {


Bytes join(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Bytes> makeSeeds()
{
    const Bytes x86 = {0xE8, 0, 0, 0, 0, 0x23, 0x01, 0, 0, 0x0F, 0x84, 0xF0, 0xFF, 0xFF, 0xFF, 0xC3};
    const Bytes x64 = {0xFF, 0x15, 0x10, 0, 0, 0, 0x48, 0x8D, 0x0D, 4, 0, 0, 0, 0xE9, 0xF0, 0xFF, 0xFF, 0xFF};
    const Bytes arm = {0xFE, 0xFF, 0xFF, 0xEA, 0xFE, 0xD0, 0, 0xF0, 0x00, 0xF8, 0, 0, 0, 0x02, 0, 0};
    const Bytes relocations = join(synth::elfRel(0x105, 8), synth::elfRel(0x110, 8));
    const Bytes armRelocations = join(synth::elfRel(0x10C, 23), synth::elfRel(0x110, 23));
    std::vector<Bytes> seeds = {
        synth::makeElf({false, 3, 3, 0, {{1, 0x100, x86}, {1, 0x110, synth::le32(0x100)}, {9, 0x120, relocations, 8}}}),
        synth::makeElf({true, 62, 3, 0, {{1, 0x100, x64}}}),
        synth::makeElf({false, 40, 3, 0, {{1, 0x100, arm}, {1, 0x110, synth::le32(0x100)}, {9, 0x120, armRelocations, 8}}}),
    };
    for (bool is64 : {false, true}) {
        synth::PePlan pe;
        pe.is64 = is64;
        pe.relocationsAddress = 0x2000;
        const Bytes blocks = synth::peRelocationBlock(0x1000, {uint16_t(is64 ? 0xA008 : 0x3008), 0});
        pe.relocationsSize = uint32_t(blocks.size());
        pe.sections = {{".text", 0x1000, 0x200, join(is64 ? x64 : x86, Bytes(16, 0x90))}, {".reloc", 0x2000, 0x400, blocks}};
        seeds.push_back(synth::makePe(pe));

        synth::MachoPlan macho;
        macho.is64 = is64;
        const uint64_t base = is64 ? 0x100000000ull : 0x1000;
        macho.segments = {{"__PAGEZERO", 0, base, 0, 0, {}},
                          {"__TEXT", base, 0x1000, 0, 0x1000, {{base + 0x800, 18, 0x800}}},
                          {"__LINKEDIT", base + 0x1000, 0x1000, 0x1000, 0x20, {}}};
        macho.fileLength = 0x1020;
        Bytes file = synth::makeMacho(macho);
        synth::place(&file, 0x800, x64);
        seeds.push_back(file);
    }
    return seeds;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    writeSeedsIfAsked(makeSeeds);
    return 0;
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
