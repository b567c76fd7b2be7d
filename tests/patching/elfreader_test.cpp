// ELF reader rules on executables built byte by byte: the scan candidates,
// the code walk's stops, the relocation table marker and the ARM partial
// match, and the header checks with their reasons.
#include "disassembler.h"
#include "listingdescription.h"
#include "patchstatus.h"
#include "syntheticexecutables.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vm3patching;

using namespace patchtest;
using synth::ElfPlan;
using synth::elfRel;
using synth::ElfSection;
using synth::le32;

namespace {

const int kElf32X86 = 2, kElf64X64 = 3, kElf32Arm = 4;

std::string rest(const Bytes &file, size_t from)
{
    return "bytes " + std::to_string(file.size() - from);
}

// 0x100: 0F 84 -> 0x116            a conditional jump
// 0x106: 0F 8A ...                 parity jumps are never references
// 0x10C: E8 E8 00 00 00 00         the first call misses every segment;
//                                  the scan resumes one byte later
// 0x112: 0F 8B ...
// 0x118: 0F 85 -> 0x10E
// 0x11E: 0F 84 00 00 00            too close to the end of the section
const Bytes kX86Code = {0x0F, 0x84, 0x10, 0, 0, 0, 0x0F, 0x8A, 0x10, 0,    0,    0,    0xE8, 0xE8, 0, 0, 0, 0,
                        0x0F, 0x8B, 0,    0, 0, 0, 0x0F, 0x85, 0xF0, 0xFF, 0xFF, 0xFF, 0x0F, 0x84, 0, 0, 0};

TEST(ElfScan, ConditionalJumpsCallsAndTheBytesLeftInTheSection)
{
    for (bool is64 : {false, true}) {
        SCOPED_TRACE(is64 ? "x86-64" : "x86");
        // The loadable segment reaches 16 bytes past the file: what a field
        // read past the section would hit is a valid target.
        const Bytes file = synth::makeElf({is64, uint16_t(is64 ? 62 : 3), 3, 0x10, {{1, 0x100, kX86Code}}});
        EXPECT_EQ(describeExecutable(file), "bytes 256; origin 0x100; bytes 2; rel32 0x116; bytes 8; rel32 0x112; "
                                            "bytes 8; rel32 0x10e; " +
                                                rest(file, 0x11E));
        EXPECT_TRUE(assembleExecutable(file) == file);
    }
}

TEST(ElfScan, InstructionPointerRelativeFormsOnlyInX64)
{
    // FF 15 -> 0x116, 48 8D 0D -> 0x111, then 48 8B 45 (not rip-relative).
    const Bytes code = {0xFF, 0x15, 0x10, 0,    0, 0, 0x48, 0x8D, 0x0D, 4,    0,    0,
                        0,    0x48, 0x8B, 0x45, 0, 0, 0,    0,    0x90, 0x90, 0x90, 0x90};
    const Bytes x64 = synth::makeElf({true, 62, 3, 0, {{1, 0x100, code}}});
    EXPECT_EQ(describeExecutable(x64),
              "bytes 256; origin 0x100; bytes 2; rel32 0x116; bytes 3; rel32 0x111; " + rest(x64, 0x10D));
    const Bytes x86 = synth::makeElf({false, 3, 3, 0, {{1, 0x100, code}}});
    EXPECT_EQ(describeExecutable(x86), "bytes 256; origin 0x100; " + rest(x86, 0x100));
}

TEST(ElfScan, ScanResumesAfterTheRecordedField)
{
    // The call's field ends in FF; FF 15 read from there would be a second
    // reference, but the scan goes on after the field.
    const Bytes code = {0xE8, 0xF0, 0xFF, 0xFF, 0xFF, 0x15, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0x90};
    const Bytes file = synth::makeElf({true, 62, 3, 0, {{1, 0x100, code}}});
    EXPECT_EQ(describeExecutable(file), "bytes 256; origin 0x100; bytes 1; rel32 0xf5; " + rest(file, 0x105));
}

// Code with a call at 0x100 and an absolute reference (0x123) at 0x105,
// data with a pointer at 0x110, and a relocation section at 0x120.
ElfPlan x86WithRelocations(const Bytes &relocations)
{
    const Bytes code = {0xE8, 0, 0, 0, 0, 0x23, 0x01, 0, 0, 0xC3};
    return {false, 3, 3, 0, {{1, 0x100, code}, {1, 0x110, le32(0x100)}, {9, 0x120, relocations, 8}}};
}

TEST(ElfRelocations, LeadingRelativeEntriesBecomeTheTableMarker)
{
    const Bytes file = synth::makeElf(x86WithRelocations(elfRel(0x105, 8) + elfRel(0x110, 8) + elfRel(0x200, 7)));
    EXPECT_EQ(describeExecutable(file), "bytes 256; origin 0x100; bytes 1; rel32 0x105; abs32 0x123; bytes 7; "
                                        "origin 0x110; abs32 0x100; bytes 12; elf-relocs; " +
                                            rest(file, 0x130));
    // Assembly writes the table back from the abs32 references.
    EXPECT_TRUE(assembleExecutable(file) == file);
}

TEST(ElfRelocations, TableNotStartingWithTheLocationsStaysBytes)
{
    for (const Bytes &relocations :
         {elfRel(0x110, 8) + elfRel(0x105, 8), elfRel(0x200, 7) + elfRel(0x105, 8) + elfRel(0x110, 8)}) {
        Bytes file = synth::makeElf(x86WithRelocations(relocations));
        const std::string description = describeExecutable(file);
        EXPECT_EQ(description.find("elf-relocs"), std::string::npos) << description;
        EXPECT_TRUE(assembleExecutable(file) == file);
    }
}

TEST(ElfRelocations, SectionWithFewerEntriesThanLocationsStaysBytes)
{
    // Two relocation sections, one location each: neither holds both.
    const Bytes code = {0xE8, 0, 0, 0, 0, 0x23, 0x01, 0, 0, 0xC3};
    const Bytes file = synth::makeElf({false,
                                       3,
                                       3,
                                       0,
                                       {{1, 0x100, code},
                                        {1, 0x110, le32(0x100)},
                                        {9, 0x120, elfRel(0x105, 8), 8},
                                        {9, 0x128, elfRel(0x110, 8), 8}}});
    const std::string description = describeExecutable(file);
    EXPECT_EQ(description.find("elf-relocs"), std::string::npos) << description;
    EXPECT_TRUE(assembleExecutable(file) == file);
}

TEST(ElfCodeWalk, ReferenceOverlappingAnAbsoluteOneIsNoStop)
{
    // E8 at 0x101 with its field at 0x102..0x105, absolute value at 0x104.
    const Bytes code = {0x90, 0xE8, 0x08, 0, 0, 0, 0x34, 0x12, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3};
    const Bytes file = synth::makeElf({false, 3, 3, 0, {{1, 0x100, code}, {9, 0x110, elfRel(0x104, 8), 8}}});
    EXPECT_EQ(describeExecutable(file),
              "bytes 256; origin 0x100; bytes 4; abs32 0x12340000; bytes 8; elf-relocs; " + rest(file, 0x118));
    EXPECT_TRUE(assembleExecutable(file) == file);
}

TEST(ElfArmScan, BranchTypesAndTheArmInstructionFlag)
{
    // 0x100: EAFFFFFE, an ARM branch to itself where an ARM instruction may
    // start; 0x106: the same word one halfword off, where none may; 0x10A:
    // Thumb D0FE, a conditional branch to itself.
    const Bytes code = {0xFE, 0xFF, 0xFF, 0xEA, 0, 0, 0xFE, 0xFF, 0xFF, 0xEA, 0xFE, 0xD0, 0, 0, 0, 0};
    const Bytes file = synth::makeElf({false, 40, 3, 0, {{1, 0x100, code}}});
    EXPECT_EQ(describeExecutable(file),
              "bytes 256; origin 0x100; arm 0x30ea 0x100; bytes 6; arm 0x10d0 0x10a; " + rest(file, 0x10C));
    EXPECT_TRUE(assembleExecutable(file) == file);
}

// ARM code with absolute references at 0x100 and 0x104, a dynamic section
// (type 6) at 0x110 and the relocation section at 0x120.
Bytes armWithRelocations(const Bytes &relocations)
{
    const Bytes code = le32(0x200) + le32(0x210);
    return synth::makeElf({false, 40, 3, 0, {{1, 0x100, code}, {6, 0x110, le32(0)}, {9, 0x120, relocations, 8}}});
}

Bytes without(Bytes file, size_t at, size_t count)
{
    file.erase(file.begin() + long(at), file.begin() + long(at + count));
    return file;
}

TEST(ElfArmRelocations, EntriesBeforeTheFirstLocationStayAndAFullMatchBecomesTheMarker)
{
    const Bytes file = armWithRelocations(elfRel(0x300, 0x16) + elfRel(0x100, 23) + elfRel(0x104, 23));
    EXPECT_EQ(describeExecutable(file),
              "bytes 256; origin 0x100; abs32 0x200; abs32 0x210; bytes 32; elf-arm-relocs; " + rest(file, 0x138));
    EXPECT_TRUE(assembleExecutable(file) == file);
}

TEST(ElfArmRelocations, PartialMatchLeavesOutTheComparedEntriesUpToTheMismatch)
{
    // The second relative entry names the dynamic section, which holds no
    // abs32 location: entries 0 and 1 are left out, entries 2 and 3 stay.
    const Bytes file = armWithRelocations(elfRel(0x100, 23) + elfRel(0x110, 23) + elfRel(0x104, 23) +
                                          elfRel(0x400, 0x115));
    const std::string description = describeExecutable(file);
    EXPECT_EQ(description.find("elf-arm-relocs"), std::string::npos);
    EXPECT_TRUE(assembleExecutable(file) == without(file, 0x120, 16));
}

TEST(ElfArmRelocations, MoreLocationsThanEntriesKeepsTheSectionAsBytes)
{
    const Bytes code = le32(0x200) + le32(0x210);
    const Bytes file = synth::makeElf(
        {false, 40, 3, 0, {{1, 0x100, code}, {9, 0x110, elfRel(0x100, 23), 8}, {9, 0x120, elfRel(0x104, 23), 8}}});
    const std::string description = describeExecutable(file);
    EXPECT_EQ(description.find("elf-arm-relocs"), std::string::npos) << description;
    EXPECT_TRUE(assembleExecutable(file) == file);
}

TEST(ElfHeader, ChecksRejectWithTheirReasons)
{
    const Bytes valid = synth::makeElf({false, 3, 3, 0, {{1, 0x100, kX86Code}}});
    const size_t shoff = valid[32] | valid[33] << 8;
    struct Case {
        const char *reason;
        std::function<void(Bytes &)> change;
    };
    const std::vector<Case> cases = {
        {"Too small", [](Bytes &b) { b.resize(51); }},
        {"No Magic Number", [](Bytes &b) { b[1] = 'e'; }},
        {"Not an executable file or shared library", [](Bytes &b) { b[16] = 1; }},
        {"Not a supported architecture", [](Bytes &b) { b[18] = 62; }},
        {"Unknown file version", [](Bytes &b) { b[20] = 2; }},
        {"Unexpected section header size", [](Bytes &b) { b[46] = 41; }},
        {"Out of bounds section header table offset", [&](Bytes &b) { synth::put32(&b, 32, uint32_t(b.size())); }},
        {"Out of bounds section header table", [](Bytes &b) { b[48] = 3; }},
        {"Out of bounds program header table offset", [&](Bytes &b) { synth::put32(&b, 28, uint32_t(b.size())); }},
        {"Out of bounds program header table", [](Bytes &b) { synth::put16(&b, 44, 100); }},
        // Malformed tables are rejected rather than read beyond the file.
        {"Section outside the file", [&](Bytes &b) { synth::put32(&b, shoff + 40 + 20, 0x10000); }},
        {"Relocation entries outside the file",
         [&](Bytes &b) {
             synth::put32(&b, shoff + 40 + 4, 9); /* entry size 0 */
         }},
        {"", [](Bytes &) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        Bytes file = valid;
        c.change(file);
        EXPECT_EQ(rejection(kElf32X86, file), c.reason);
        if (*c.reason) {
            EXPECT_EQ(describeExecutable(file), "status 24");
        }
    }
    // The 64-bit reader needs its larger header; the ARM reader rejects x86.
    EXPECT_EQ(rejection(kElf64X64, Bytes(valid.begin(), valid.begin() + 63)), "Too small");
    EXPECT_EQ(rejection(kElf32Arm, valid), "Not a supported architecture");
}

TEST(ElfHeader, LengthEndsAtTheLastTableOrSection)
{
    const Bytes file = synth::makeElf({false, 3, 3, 0, {{1, 0x100, kX86Code}}});
    Bytes longer = file;
    longer.resize(file.size() + 100, 0xCC);
    std::unique_ptr<Disassembler> reader = detectDisassembler(longer.data(), longer.size());
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->length(), file.size()); // the section header table ends the file
    EXPECT_TRUE(assembleExecutable(longer) == file);
}

} // namespace
