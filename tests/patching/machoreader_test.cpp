// Mach-O reader rules on files built byte by byte: address normalisation
// (the 64-bit zero page is not recorded, the 32-bit one is), the scan
// candidates per width, the detected length and the header checks.
#include "disassembler.h"
#include "listingdescription.h"
#include "patchstatus.h"
#include "syntheticexecutables.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vm3patching;

using namespace patchtest;
using synth::MachoPlan;

namespace {

const int kMacho = 5;

// 0x800: E8 -> +3, FF 15 (+0x10), E8 -> 0x10 from the 32-bit address 0x180C.
const Bytes kCode = {0xE8, 3, 0, 0, 0, 0xFF, 0x15, 0x10, 0, 0, 0, 0xE8, 0, 0xE8, 0xFF, 0xFF, 0x90, 0x90, 0x90, 0x90};

// Zero page, __TEXT (file 0 to 0x1000) with __text at file 0x800, __LINKEDIT
// (file 0x1000 to 0x1100), then bytes that belong to no segment.
MachoPlan library(bool is64, const Bytes &code = kCode)
{
    MachoPlan plan;
    plan.is64 = is64;
    const uint64_t base = is64 ? 0x100000000ull : 0x1000;
    plan.segments = {{"__PAGEZERO", 0, base, 0, 0, {}},
                     {"__TEXT", base, 0x1000, 0, 0x1000, {{base + 0x800, code.size(), 0x800}}},
                     {"__LINKEDIT", base + 0x1000, 0x1000, 0x1000, 0x100, {}}};
    plan.fileLength = 0x1180;
    return plan;
}

Bytes build(const MachoPlan &plan, const Bytes &code = kCode)
{
    Bytes file = synth::makeMacho(plan);
    synth::place(&file, 0x800, code);
    return file;
}

TEST(MachoReader, SixtyFourBitAddressesStartAtTheFirstSegmentWithSections)
{
    const Bytes file = build(library(true));
    // The zero page is not recorded: __TEXT normalises to 0. The
    // instruction-pointer relative FF 15 counts; the last call's target
    // (below __TEXT) is outside every segment. __LINKEDIT has no sections
    // either, so the executable ends where __TEXT's file bytes end.
    EXPECT_EQ(describeExecutable(file),
              "bytes 2048; origin 0x800; bytes 1; rel32 0x808; bytes 2; rel32 0x81b; bytes 2037");
    EXPECT_TRUE(assembleExecutable(file) == Bytes(file.begin(), file.begin() + 0x1000));
}

TEST(MachoReader, ThirtyTwoBitZeroPageIsRecordedAndNormalisesToZero)
{
    const Bytes file = build(library(false));
    // FF 15 is no candidate here; the call into the zero page is a reference.
    EXPECT_EQ(describeExecutable(file),
              "bytes 2048; origin 0x1800; bytes 1; rel32 0x1808; bytes 7; rel32 0x10; bytes 2288");
    EXPECT_TRUE(assembleExecutable(file) == Bytes(file.begin(), file.begin() + 0x1100));
}

TEST(MachoReader, EmptyCodeSectionAtTheSameOffsetDoesNotStopTheWalk)
{
    MachoPlan plan = library(true);
    auto &sections = plan.segments[1].sections;
    sections.insert(sections.begin(), {0x100000800ull, 0, 0x800});
    const Bytes file = build(plan);
    EXPECT_EQ(describeExecutable(file),
              "bytes 2048; origin 0x800; origin 0x800; bytes 1; rel32 0x808; bytes 2; rel32 0x81b; bytes 2037");
}

TEST(MachoHeader, ChecksRejectWithTheirReasons)
{
    struct Case {
        const char *reason;
        std::function<void(MachoPlan &)> plan;
        std::function<void(Bytes &)> bytes;
    };
    auto none = [](auto &) {};
    const std::vector<Case> cases = {
        {"Too small", none, [](Bytes &b) { b.resize(31); }},
        {"Unknown magic type", none, [](Bytes &b) { b[0] = 0xCD; }},
        {"unsupported cpu type", [](MachoPlan &s) { s.cpuType = 7; }, none},
        {"Unsupported filetype in header", [](MachoPlan &s) { s.fileType = 1; }, none},
        {"file to small in load commands", none, [](Bytes &b) { synth::put32(&b, 32 + 4, 0x10000); }},
        {"bad load command size", none,
         [](Bytes &b) {
             synth::put32(&b, 16, 4);
             synth::put32(&b, 0x200, 0x22);
             synth::put32(&b, 0x204, 0);
         }},
        {"LC_SEGMENT not supported", none, [](Bytes &b) { synth::put32(&b, 32, 1); }},
        {"bad LC_SEGMENT_64", none, [](Bytes &b) { synth::put32(&b, 32 + 4, 71); }},
        {"segment too large", [](MachoPlan &s) { s.segments[1].filesize = 0x2000; }, none},
        {"overflow", [](MachoPlan &s) { s.segments[1].vmsize = 0x100000000ull; }, none},
        {"overflow",
         [](MachoPlan &s) {
             // A data section makes __LINKEDIT count; it ends 4 GiB past __TEXT.
             s.segments[2].vmaddr = 0x1FFFFF000ull;
             s.segments[2].vmsize = 0x2000;
             s.segments[2].sections = {{0x1FFFFF000ull, 0x10, 0x1000, 0}};
         },
         none},
        {"sections too small", none, [](Bytes &b) { synth::put32(&b, 32 + 72 + 4, 72 + 79); }},
        {"section larger than segment", [](MachoPlan &s) { s.segments[1].sections[0].size = 0x900; }, none},
        {"Resource-only executables are not yet supported", [](MachoPlan &s) { s.segments[1].sections[0].flags = 0; },
         none},
        {"", none, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        MachoPlan plan = library(true);
        c.plan(plan);
        Bytes file = build(plan);
        c.bytes(file);
        EXPECT_EQ(rejection(kMacho, file), c.reason);
    }
    // A zero page of a 32-bit file counts as a segment, so the first
    // 64-bit-only rule does not apply there.
    EXPECT_EQ(rejection(kMacho, build(library(false))), "");
}

} // namespace
