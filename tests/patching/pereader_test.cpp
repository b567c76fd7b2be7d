// PE reader rules on files built byte by byte: header checks and their
// reasons, base relocation parsing, the ".text" scan with its overlap rule and
// the x64 candidates, and the relocation table marker.
#include "assemblylisting.h"
#include "disassembler.h"
#include "listingdescription.h"
#include "patchstatus.h"
#include "syntheticexecutables.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vm3patching;

using namespace patchtest;
using synth::le32;
using synth::PePlan;

namespace {

const int kWin32X86 = 0, kWin32X64 = 1;

// .text at 0x1000 (raw 0x200) with the given code; .reloc at 0x2000 (raw
// 0x400) holding the blocks.
PePlan peWith(bool is64, const Bytes &code, const Bytes &relocations)
{
    PePlan plan;
    plan.is64 = is64;
    plan.imageBase = is64 ? 0x140000000ull : 0x400000;
    plan.relocationsAddress = 0x2000;
    plan.relocationsSize = uint32_t(relocations.size());
    plan.sections = {{".text", 0x1000, 0x200, code}, {".reloc", 0x2000, 0x400, relocations}};
    return plan;
}

// 0x1000: E8 -> 0x1010
// 0x1005: E8 -> 0x100F, but its field (0x1006) overlaps the absolute
//         reference at 0x1008
// 0x100C: E9 -> 0x1000
// 0x1011: 0F 8A ..., FF 15 ... (no candidates in 32-bit code)
// 0x101D: E8 -> 0x2022, outside the section: no reference
const Bytes kPe32Code = Bytes{0xE8, 0x0B, 0, 0, 0, 0xE8, 0x05, 0} + le32(0x410000) +
                        Bytes{0xE9, 0xEF, 0xFF, 0xFF, 0xFF, 0x0F, 0x8A, 0, 0,    0,    0,    0xFF, 0x15, 0,
                              0,    0,    0,    0xE8, 0,    0x10, 0,    0, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};

TEST(PeScan, CallOverlappingAnAbsoluteReferenceIsPassedOver)
{
    const Bytes file = synth::makePe(peWith(false, kPe32Code, synth::peRelocationBlock(0x1000, {0x3008, 0})));
    EXPECT_EQ(describeExecutable(file), "bytes 512; origin 0x1000; bytes 1; rel32 0x1010; bytes 3; abs32 0x10000; "
                                        "bytes 1; rel32 0x1000; bytes 495; origin 0x2000; pe-relocs");
    // The relocation table is written back from the abs32 references.
    EXPECT_TRUE(assembleExecutable(file) == file);
}

TEST(PeScan, X64CandidatesNeedOnlyATargetInsideTheImage)
{
    // 0x1000: FF 15 -> 0x2000, 0x1006: E8 -> 0x2000 (outside .text),
    // 0x100B: 48 8B 05 -> 0x1000, then an absolute reference at 0x1018.
    const Bytes code = Bytes{0xFF, 0x15, 0xFA, 0x0F, 0,    0,    0xE8, 0xF5, 0x0F, 0,    0,    0x48,
                             0x8B, 0x05, 0xEE, 0xFF, 0xFF, 0xFF, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    const Bytes x64 = synth::makePe(
        peWith(true, code + le32(0x40001000) + le32(1), synth::peRelocationBlock(0x1000, {0xA018, 0})));
    EXPECT_EQ(describeExecutable(x64), "bytes 512; origin 0x1000; bytes 2; rel32 0x2000; bytes 8; rel32 0x1000; "
                                       "bytes 6; abs32 0x1000; bytes 484; origin 0x2000; pe-relocs");
    EXPECT_TRUE(assembleExecutable(x64) == x64);

    const Bytes x86 = synth::makePe(
        peWith(false, code + le32(0x401000), synth::peRelocationBlock(0x1000, {0x3018, 0})));
    EXPECT_EQ(describeExecutable(x86), "bytes 512; origin 0x1000; bytes 24; abs32 0x1000; bytes 484; "
                                       "origin 0x2000; pe-relocs");
    EXPECT_TRUE(assembleExecutable(x86) == x86);
}

TEST(PeHeader, ChecksRejectWithTheirReasons)
{
    const PePlan plan = peWith(false, kPe32Code, synth::peRelocationBlock(0x1000, {0x3008, 0}));
    const Bytes valid = synth::makePe(plan);
    const size_t opt = synth::peOptionalHeader(plan);
    struct Case {
        const char *reason;
        std::function<void(Bytes &)> change;
    };
    const std::vector<Case> cases = {
        {"Too small", [](Bytes &b) { b.resize(63); }},
        {"Not MZ", [](Bytes &b) { b[1] = 'X'; }},
        {"Bad offset to PE header", [](Bytes &b) { synth::put32(&b, 60, 0); }},
        {"Bad offset to PE header", [](Bytes &b) { synth::put32(&b, 60, uint32_t(b.size() - 24)); }},
        {"Misaligned PE header", [](Bytes &b) { synth::put32(&b, 60, 0x44); }},
        {"no PE signature", [](Bytes &b) { b[0x81] = 'X'; }},
        {"optional header past end of file", [](Bytes &b) { synth::put16(&b, 0x80 + 20, 0xFFFF); }},
        {"optional header no magic", [](Bytes &b) { synth::put16(&b, 0x80 + 20, 1); }},
        {"unrecognized magic", [&](Bytes &b) { synth::put16(&b, opt, 0x10C); }},
        {"optional header too short", [](Bytes &b) { synth::put16(&b, 0x80 + 20, 95); }},
        // Directory 5 lies at 96 + 40 in the optional header: a size of 136 ends before it.
        {"malformed data directory", [](Bytes &b) { synth::put16(&b, 0x80 + 20, 136); }},
        {"malformed data directory", [&](Bytes &b) { synth::put32(&b, opt + 96 + 5 * 8 + 4, 0x10001); }},
        {"64 bit executables are not supported by this disassembler",
         [&](Bytes &b) {
             // A PE32+ header of the same size: the width is checked last.
             synth::put16(&b, opt, 0x20B);
             synth::put32(&b, opt + 108, 14);
         }},
        {"Resource-only executables are not yet supported", [](Bytes &b) { b[0x178 + 1] = 'T'; }},
        {"Resource-only executables are not yet supported", [](Bytes &b) { b[0x178 + 5] = 'b'; }},
        // Malformed tables are rejected rather than read beyond the file.
        {"section past end of file", [](Bytes &b) { synth::put32(&b, 0x178 + 16, 0x10000); }},
        {"section table past end of file", [](Bytes &b) { synth::put16(&b, 0x80 + 6, 60); }},
        // Fewer data directories: the missing ones count as empty.
        {"", [&](Bytes &b) { synth::put32(&b, opt + 92, 5); }},
        {"", [](Bytes &) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        Bytes file = valid;
        c.change(file);
        EXPECT_EQ(rejection(kWin32X86, file), c.reason);
    }
    EXPECT_EQ(rejection(kWin32X64, valid), "32 bit executables are not supported by this disassembler");
}

TEST(PeRelocations, MalformedTablesFailTheDisassembly)
{
    struct Case {
        const char *what;
        bool is64;
        uint32_t address;
        Bytes blocks;
        uint32_t size; // 0: the blocks' size
        std::string status;
    };
    const Bytes good = synth::peRelocationBlock(0x1000, {0x3008, 0});
    const std::vector<Case> cases = {
        {"block of size 10", false, 0x2000, le32(0x1000) + le32(10) + Bytes{8, 0x30, 0, 0}, 0, "status 25"},
        {"entry of type 1", false, 0x2000, synth::peRelocationBlock(0x1000, {0x1008, 0}), 0, "status 25"},
        {"64-bit entry in a 32-bit file", false, 0x2000, synth::peRelocationBlock(0x1000, {0xA008, 0}), 0, "status 25"},
        {"table beyond the file", false, 0x2000, good, 0x1000, "status 25"},
        {"block beyond the file", false, 0x2000, le32(0x1000) + le32(0x1000) + Bytes{8, 0x30, 0, 0}, 0, "status 25"},
        {"address in no section", false, 0x3000, good, 0, "status 25"},
        // Address 0 maps to the start of the file, whose MZ header is no block.
        {"address 0", false, 0, good, 0, "status 25"},
        {"block header only", false, 0x2000, le32(0x1000) + le32(8), 0, ""},
        {"trailing bytes shorter than a block header", false, 0x2000, good + Bytes(8, 0xFF), 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PePlan plan = peWith(c.is64, kPe32Code, c.blocks);
        plan.relocationsAddress = c.address;
        if (c.size)
            plan.relocationsSize = c.size;
        const Bytes file = synth::makePe(plan);
        const std::string description = describeExecutable(file);
        if (c.status.empty()) {
            EXPECT_EQ(description.rfind("bytes 512; origin 0x1000", 0), 0u) << description;
        } else {
            EXPECT_EQ(description, c.status);
        }
    }
}

TEST(PeRelocations, AddressesZeroAndTwoMapToThemselves)
{
    // Nothing at 0 or 2 is a section, yet those addresses have a file offset:
    // the table is read from the start of the file (and fails as a block).
    // Address 4 has none: the table counts as outside the image.
    for (uint32_t address : {0u, 2u, 4u}) {
        LogCapture log;
        PePlan plan = peWith(false, kPe32Code, synth::peRelocationBlock(0x1000, {0x3008, 0}));
        plan.relocationsAddress = address;
        const Bytes file = synth::makePe(plan);
        std::unique_ptr<Disassembler> reader = makeDisassembler(kWin32X86, file.data(), file.size());
        ASSERT_TRUE(reader->parseHeader());
        AssemblyListing listing(WIN_32_X86);
        EXPECT_FALSE(reader->disassemble(&listing));
        EXPECT_EQ(reader->failureReason(), address == 4 ? ".relocs outside image" : "unreasonable relocs block");
        EXPECT_EQ(log.contains("REACHED UNREACHABLE"), address == 4);
    }
}

} // namespace
