/*
 * Shared seed support for the fuzz targets: a libFuzzer start hook, byte helpers and small
 * synthetic executables. When VM3_FUZZ_WRITE_SEEDS names a directory, the hook writes the linked
 * target's fuzzSeeds() into it and exits before any fuzzing. The executables come from the synth
 * builders, and programOf runs them through encodeExecutable.
 */
#include "fuzzseeds.h"

#include "encodedprogram.h"
#include "patchstatus.h"
#include "syntheticexecutables.h"
#include "transformationpatcher.h"

#include <cstdlib>

using namespace vm3patching;

// libFuzzer calls this once before any input. Without the variable, it returns 0 and fuzzing goes
// on as normal.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = std::getenv("VM3_FUZZ_WRITE_SEEDS");
    if (!dir)
        return 0;
    const std::vector<Bytes> seeds = fuzzSeeds();
    for (size_t i = 0; i < seeds.size(); ++i) {
        // Files are numbered in seed order: DIR/seed0, DIR/seed1, and so on.
        const std::string path = std::string(dir) + "/seed" + std::to_string(i);
        writeWholeFile(path, seeds[i].data(), seeds[i].size());
    }
    // Exits so that, in seed-writing mode, the target never starts fuzzing.
    std::exit(0);
}

namespace fuzzseeds {

// The left operand is taken by value and extended, so chains work; 40 appends of the 24-byte text
// in container_fuzz give 960 bytes.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bytesOf(const ByteSink &sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

Bytes x86Library(int version)
{
    // The version goes into the second byte, so versions differ in one byte; it is cast to
    // uint8_t, so 256 wraps to 0.
    const Bytes code = {0xE8, uint8_t(version), 0, 0, 0, 0x23, 0x01, 0, 0, 0xC3};
    return synth::makeElf({false,
                           3,
                           3,
                           0,
                           {{1, 0x100, code},
                            {1, 0x110, synth::le32(0x100)},
                            {9, 0x120, synth::elfRel(0x105, 8) + synth::elfRel(0x110, 8), 8}}});
}

// Three ELF seeds, then one PE and one Mach-O for each width: seven in all.
std::vector<Bytes> executables()
{
    const Bytes x86 = {0xE8, 0, 0, 0, 0, 0x23, 0x01, 0, 0, 0x0F, 0x84, 0xF0, 0xFF, 0xFF, 0xFF, 0xC3};
    const Bytes x64 = {0xFF, 0x15, 0x10, 0, 0, 0, 0x48, 0x8D, 0x0D, 4, 0, 0, 0, 0xE9, 0xF0, 0xFF, 0xFF, 0xFF};
    const Bytes arm = {0xFE, 0xFF, 0xFF, 0xEA, 0xFE, 0xD0, 0, 0xF0, 0x00, 0xF8, 0, 0, 0, 0x02, 0, 0};
    const Bytes relocations = synth::elfRel(0x105, 8) + synth::elfRel(0x110, 8);
    const Bytes armRelocations = synth::elfRel(0x10C, 23) + synth::elfRel(0x110, 23);
    std::vector<Bytes> seeds = {
        synth::makeElf({false, 3, 3, 0, {{1, 0x100, x86}, {1, 0x110, synth::le32(0x100)}, {9, 0x120, relocations, 8}}}),
        synth::makeElf({true, 62, 3, 0, {{1, 0x100, x64}}}),
        synth::makeElf(
            {false, 40, 3, 0, {{1, 0x100, arm}, {1, 0x110, synth::le32(0x100)}, {9, 0x120, armRelocations, 8}}}),
    };
    for (bool is64 : {false, true}) {
        synth::PePlan pe;
        pe.is64 = is64;
        pe.relocationsAddress = 0x2000;
        const Bytes blocks = synth::peRelocationBlock(0x1000, {uint16_t(is64 ? 0xA008 : 0x3008), 0});
        // Taken from the built block, so the declared size always matches the relocation data.
        pe.relocationsSize = uint32_t(blocks.size());
        // The code is followed by 16 filler bytes inside the 0x200-byte section at 0x1000.
        pe.sections = {{".text", 0x1000, 0x200, (is64 ? x64 : x86) + Bytes(16, 0x90)},
                       {".reloc", 0x2000, 0x400, blocks}};
        seeds.push_back(synth::makePe(pe));

        synth::MachoPlan macho;
        macho.is64 = is64;
        // The 64-bit layout puts __TEXT at 4 GiB, above a __PAGEZERO that covers everything below
        // it.
        const uint64_t base = is64 ? 0x100000000ull : 0x1000;
        macho.segments = {{"__PAGEZERO", 0, base, 0, 0, {}},
                          {"__TEXT", base, 0x1000, 0, 0x1000, {{base + 0x800, 18, 0x800}}},
                          {"__LINKEDIT", base + 0x1000, 0x1000, 0x1000, 0x20, {}}};
        // Equals the __LINKEDIT file offset 0x1000 plus its 0x20 bytes.
        macho.fileLength = 0x1020;
        Bytes file = synth::makeMacho(macho);
        synth::place(&file, 0x800, x64);
        seeds.push_back(file);
    }
    return seeds;
}

Bytes programOf(const Bytes &executable)
{
    ByteSinkSet program;
    ByteSink blob;
    // Empty when either encoding or copying into one blob fails.
    if (encodeExecutable(executable.data(), executable.size(), &program) != STATUS_OK || !program.copyTo(blob))
        return {};
    return bytesOf(blob);
}

} // namespace fuzzseeds
