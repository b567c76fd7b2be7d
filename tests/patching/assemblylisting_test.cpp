/*
 * Tests the assembly listing and its encoding into an EncodedProgram. The label tables count
 * requests per address, sort, and remove by count, and index assignment follows address order.
 * Emitted bytes are merged into runs, and each instruction kind is translated into ops and side
 * tables. Undefined label slots are filled, rarely used ARM branch targets are trimmed, and
 * EncodedProgram's own building methods are checked. The order the tests follow is emit
 * instructions while requesting labels, then assignLabelIndexes, then encodeListing; encoding
 * without indexes fails. LogCapture collects log entries so the tests can check which messages
 * were produced.
 */
#include "assemblylisting.h"
#include "encodedprogram.h"
#include "patchfixtures.h"
#include "patchlog.h"
#include "patchstatus.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using namespace vm3patching;

namespace {

// Copies a growable array into a vector so gtest can compare and print it.
std::vector<uint32_t> toVector(const GrowableArray<uint32_t> &a)
{
    return std::vector<uint32_t>(a.begin(), a.end());
}

using patchtest::LogCapture;

TEST(LabelTable, RequestsCountAndShareOneLabel)
{
    AssemblyListing listing(EXE_ELF_32_X86);
    // Each request for the same address returns the same label and bumps its count, reaching 3
    // after three requests. The index stays -1 until indexes are assigned.
    Label *first = listing.findOrMakeRel32Label(0x1234);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(listing.findOrMakeRel32Label(0x1234), first);
    EXPECT_EQ(listing.findOrMakeRel32Label(0x1234), first);
    EXPECT_EQ(first->count, 3);
    EXPECT_EQ(first->index, -1);
    EXPECT_EQ(first->address, 0x1234u);
    // The abs32 table is separate.
    Label *abs = listing.findOrMakeAbs32Label(0x1234);
    EXPECT_NE(abs, first);
    EXPECT_EQ(abs->count, 1);
    EXPECT_EQ(listing.rel32Labels().size(), 1u);
    EXPECT_EQ(listing.abs32Labels().size(), 1u);
}

// Many labels with colliding and wrapping probe chains, then removal by
// count, checked against an ordered map.
TEST(LabelTable, ManyLabelsFindSortAndRemoveLikeAnOrderedMap)
{
    LabelTable table;
    std::map<uint32_t, int32_t> reference;
    std::mt19937 rng(7);
    for (int i = 0; i < 60000; ++i) {
        // Clustered addresses collide often; a few extremes on top.
        const uint32_t address = (i % 3 == 0) ? rng() : (rng() % 5000) * 4;
        ASSERT_NE(table.findOrMake(address), nullptr);
        ++reference[address];
    }
    // The addresses 0, 0xFFFFFFFF and 0x80000000 add one request each at the extremes of the
    // address range.
    for (uint32_t extreme : {0u, 0xFFFFFFFFu, 0x80000000u}) {
        table.findOrMake(extreme);
        ++reference[extreme];
    }
    ASSERT_EQ(table.size(), reference.size());

    // The sorted list must follow the map's key order with the map's counts, and find must return
    // the very label found at that place in the sorted list.
    auto checkSame = [&] {
        GrowableArray<Label *> sorted;
        ASSERT_TRUE(table.sorted(&sorted));
        ASSERT_EQ(sorted.size(), reference.size());
        size_t i = 0;
        for (const auto &entry : reference) {
            ASSERT_EQ(sorted[i]->address, entry.first);
            ASSERT_EQ(sorted[i]->count, entry.second);
            ASSERT_EQ(table.find(entry.first), sorted[i]);
            ++i;
        }
    };
    checkSame();

    // Thresholds rise, so each pass removes, among the labels still present, those counted at most
    // the threshold; the reference map drops the same addresses.
    for (int32_t threshold : {1, 3, 12}) {
        table.removeCountedAtMost(threshold);
        for (auto it = reference.begin(); it != reference.end();) {
            if (it->second <= threshold) {
                EXPECT_EQ(table.find(it->first), nullptr);
                it = reference.erase(it);
            } else {
                ++it;
            }
        }
        checkSame();
    }
    // Removed addresses can be made afresh.
    Label *again = table.findOrMake(12345 * 4 + 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->count, 1);
}

TEST(AssemblyListing, IndexesFollowAddressOrderPerTable)
{
    AssemblyListing listing(WIN_32_X86);
    for (uint32_t address : {0x3000u, 0x1000u, 0x2000u})
        listing.findOrMakeAbs32Label(address);
    for (uint32_t address : {0x500u, 0x100u})
        listing.findOrMakeRel32Label(address);
    // Indexes count from 0 within each table separately, in ascending address order rather than
    // request order.
    ASSERT_TRUE(listing.assignLabelIndexes());
    EXPECT_EQ(listing.abs32Labels().find(0x1000)->index, 0);
    EXPECT_EQ(listing.abs32Labels().find(0x2000)->index, 1);
    EXPECT_EQ(listing.abs32Labels().find(0x3000)->index, 2);
    EXPECT_EQ(listing.rel32Labels().find(0x100)->index, 0);
    EXPECT_EQ(listing.rel32Labels().find(0x500)->index, 1);
}

TEST(AssemblyListing, ReassigningIndexesReportsAndRenumbers)
{
    LogCapture log;
    AssemblyListing listing(EXE_ELF_32_X86);
    listing.findOrMakeRel32Label(0x20);
    ASSERT_TRUE(listing.assignLabelIndexes());
    // A first assignment logs nothing.
    EXPECT_TRUE(log.entries().empty());
    // Requesting a new label after assignment and then assigning again logs the REACHED
    // UNREACHABLE error, yet still succeeds. It renumbers in address order, so 0x10 takes index 0
    // and 0x20 moves to 1.
    listing.findOrMakeRel32Label(0x10);
    ASSERT_TRUE(listing.assignLabelIndexes());
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].first, LogLevel_ERROR);
    EXPECT_EQ(log.entries()[0].second, "REACHED UNREACHABLE");
    EXPECT_EQ(listing.rel32Labels().find(0x10)->index, 0);
    EXPECT_EQ(listing.rel32Labels().find(0x20)->index, 1);
}

TEST(AssemblyListing, EmittedBytesFormRunsWhateverTheirCount)
{
    AssemblyListing listing(MACHO_X64);
    std::vector<uint8_t> expected;
    // Enough to span several storage chunks.
    for (uint32_t i = 0; i < 200000; ++i) {
        ASSERT_TRUE(listing.emitByte(static_cast<uint8_t>(i * 7)));
        expected.push_back(static_cast<uint8_t>(i * 7));
    }
    // Consecutive bytes merge into byte instructions; even 200000 bytes take at most four. Their
    // slices, read in order, must reproduce every emitted byte.
    EXPECT_LE(listing.instructionCount(), 4u);
    std::vector<uint8_t> held;
    for (size_t i = 0; i < listing.instructionCount(); ++i) {
        const Instruction &instruction = listing.instruction(i);
        ASSERT_EQ(instruction.kind(), INSTRUCTION_BYTE);
        held.insert(held.end(), instruction.bytes(), instruction.bytes() + instruction.count());
    }
    EXPECT_EQ(held, expected);

    // Another instruction ends the run.
    ASSERT_TRUE(listing.emitOrigin(0x40));
    ASSERT_TRUE(listing.emitByte(1));
    EXPECT_EQ(listing.instruction(listing.instructionCount() - 1).kind(), INSTRUCTION_BYTE);
    EXPECT_EQ(listing.instruction(listing.instructionCount() - 1).count(), 1u);

    std::unique_ptr<EncodedProgram> program;
    ASSERT_TRUE(listing.assignLabelIndexes());
    // The run becomes one OP_COPY with count 200000, the origin becomes OP_ORIGIN, and the lone
    // byte becomes OP_COPY1, which adds no count entry.
    ASSERT_EQ(encodeListing(listing, &program), STATUS_OK);
    EXPECT_EQ(toVector(program->ops()), (std::vector<uint32_t>{OP_COPY, OP_ORIGIN, OP_COPY1}));
    EXPECT_EQ(toVector(program->copyCounts()), (std::vector<uint32_t>{200000}));
}

TEST(AssemblyListing, FailedLabelFailsTheEmit)
{
    AssemblyListing listing(ELF_32_ARM);
    const uint8_t bytes[4] = {};
    // A null label makes each emit fail and adds no instruction, so a label request that returned
    // null is caught at the emit.
    EXPECT_FALSE(listing.emitRel32(nullptr));
    EXPECT_FALSE(listing.emitAbs32(nullptr));
    EXPECT_FALSE(listing.emitRel32Arm(0x30EA, nullptr, bytes, 4));
    EXPECT_EQ(listing.instructionCount(), 0u);
}

TEST(EncodeListing, TranslatesEveryInstructionKind)
{
    const uint8_t code[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0xFE, 0xFF, 0xFF, 0xEA};
    struct Case {
        ExecutableType kind;
        uint32_t peOp;
    };
    // The PE relocation op depends on the executable type: 32-bit x86 Windows gets OP_PE_RELOCS,
    // while x64 Windows and ARM ELF both get OP_PE64_RELOCS.
    for (Case c :
         {Case{WIN_32_X86, OP_PE_RELOCS}, Case{WIN_32_X64, OP_PE64_RELOCS}, Case{ELF_32_ARM, OP_PE64_RELOCS}}) {
        SCOPED_TRACE(executableTypeName(c.kind));
        AssemblyListing listing(c.kind);
        // An image base above 32 bits checks that the value is carried through encoding whole.
        listing.setImageBase(0x140000000ull);
        ASSERT_TRUE(listing.emitOrigin(0x1000));
        ASSERT_TRUE(listing.emitByte(0x55));
        ASSERT_TRUE(listing.emitBytes(code, 3));
        ASSERT_TRUE(listing.emitAbs32(listing.findOrMakeAbs32Label(0x2000)));
        ASSERT_TRUE(listing.emitAbs32(listing.findOrMakeAbs32Label(0x1800)));
        ASSERT_TRUE(listing.emitRel32(listing.findOrMakeRel32Label(0x1100)));
        // The ARM branch op 0x30EA goes into the op stream as it is, and its four bytes do not
        // appear in copyBytes.
        ASSERT_TRUE(listing.emitRel32Arm(0x30EA, listing.findOrMakeRel32Label(0x1000), code + 6, 4));
        ASSERT_TRUE(listing.emitPeRelocs());
        ASSERT_TRUE(listing.emitElfRelocs());
        ASSERT_TRUE(listing.emitElfArmRelocs());
        // The single trailing byte becomes OP_COPY1: its byte joins copyBytes, but no count is
        // recorded, so the only count, 4, belongs to 0x55 and the three code bytes.
        ASSERT_TRUE(listing.emitBytes(code + 3, 1));
        ASSERT_TRUE(listing.assignLabelIndexes());

        std::unique_ptr<EncodedProgram> program;
        ASSERT_EQ(encodeListing(listing, &program), STATUS_OK);
        EXPECT_EQ(program->imageBase(), 0x140000000ull);
        // Label tables are stored by index, which follows address order, so 0x1800 comes before
        // 0x2000 although it was requested later. abs32Ix lists indexes in emit order, 1 then 0,
        // and rel32Ix does the same for 0x1100 and 0x1000.
        EXPECT_EQ(toVector(program->abs32Rvas()), (std::vector<uint32_t>{0x1800, 0x2000}));
        EXPECT_EQ(toVector(program->rel32Rvas()), (std::vector<uint32_t>{0x1000, 0x1100}));
        EXPECT_EQ(toVector(program->ops()),
                  (std::vector<uint32_t>{OP_ORIGIN, OP_COPY, OP_ABS32, OP_ABS32, OP_REL32, 0x30EA, c.peOp,
                                         OP_ELF_RELOCS, OP_ELF_ARM_RELOCS, OP_COPY1}));
        EXPECT_EQ(toVector(program->origins()), (std::vector<uint32_t>{0x1000}));
        EXPECT_EQ(toVector(program->copyCounts()), (std::vector<uint32_t>{4}));
        EXPECT_EQ(std::vector<uint8_t>(program->copyBytes().begin(), program->copyBytes().end()),
                  (std::vector<uint8_t>{0x55, 0x10, 0x11, 0x12, 0x13}));
        EXPECT_EQ(toVector(program->abs32Ix()), (std::vector<uint32_t>{1, 0}));
        EXPECT_EQ(toVector(program->rel32Ix()), (std::vector<uint32_t>{1, 0}));
    }
}

// The gap fill looks at values, not at whether an entry was defined: a label
// whose address is 0xFFFFFFFF takes the entry before it (0 when first), so
// its references assemble to that address instead.
TEST(EncodeListing, LabelAtTheUnassignedMarkTakesThePreviousEntry)
{
    AssemblyListing listing(WIN_32_X86);
    listing.setImageBase(0x400000);
    ASSERT_TRUE(listing.emitOrigin(0x1000));
    ASSERT_TRUE(listing.emitAbs32(listing.findOrMakeAbs32Label(0xFFFFFFFF)));
    ASSERT_TRUE(listing.emitAbs32(listing.findOrMakeAbs32Label(0x2000)));
    ASSERT_TRUE(listing.emitRel32(listing.findOrMakeRel32Label(0xFFFFFFFF)));
    ASSERT_TRUE(listing.assignLabelIndexes());

    std::unique_ptr<EncodedProgram> program;
    ASSERT_EQ(encodeListing(listing, &program), STATUS_OK);
    // 0xFFFFFFFF sorts last, so 0x2000 gets index 0 and entry 1 is filled from entry 0. The rel32
    // table has no entry before it and gets 0.
    EXPECT_EQ(toVector(program->abs32Rvas()), (std::vector<uint32_t>{0x2000, 0x2000}));
    EXPECT_EQ(toVector(program->rel32Rvas()), (std::vector<uint32_t>{0}));
    EXPECT_EQ(toVector(program->abs32Ix()), (std::vector<uint32_t>{1, 0}));

    ByteSink out;
    ASSERT_EQ(assembleProgram(program.get(), &out), STATUS_OK);
    const std::vector<uint8_t> expected = {
        0x00, 0x20, 0x40, 0x00,                         // 0x2000 + image base, not 0xFFFFFFFF + image base
        0x00, 0x20, 0x40, 0x00, 0xF4, 0xEF, 0xFF, 0xFF, // 0 - 4 - 0x1008
    };
    EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.length()), expected);
}

TEST(EncodeListing, LabelWithoutIndexFails)
{
    AssemblyListing listing(EXE_ELF_32_X86);
    // assignLabelIndexes is never called, so the label's index is still -1: encoding fails and
    // leaves the output pointer null.
    ASSERT_TRUE(listing.emitRel32(listing.findOrMakeRel32Label(0x10)));
    std::unique_ptr<EncodedProgram> program;
    EXPECT_EQ(encodeListing(listing, &program), STATUS_GENERAL_ERROR);
    EXPECT_EQ(program, nullptr);
}

// An ARM listing with branches to 0x100 (6 requests), 0x200 (5) and 0x300 (6).
class ArmTrim : public testing::Test
{
protected:
    void SetUp() override
    {
        // Every other byte holds its instruction's number, so each branch's two bytes are
        // distinguishable when the copied slice is compared after trimming.
        for (int i = 0; i < 17; ++i)
            bytes[i * 2] = static_cast<uint8_t>(i);
        ASSERT_TRUE(listing.emitOrigin(0));
        int position = 0;
        // Seventeen branches with op 0x10D0, each pointing at its own 2-byte slice: six to 0x100,
        // five to 0x200 and six to 0x300.
        for (const auto &target : {std::make_pair(0x100u, 6), std::make_pair(0x200u, 5), std::make_pair(0x300u, 6)}) {
            for (int i = 0; i < target.second; ++i, ++position)
                ASSERT_TRUE(
                    listing.emitRel32Arm(0x10D0, listing.findOrMakeRel32Label(target.first), bytes + position * 2, 2));
        }
        ASSERT_TRUE(listing.assignLabelIndexes());
    }

    uint8_t bytes[34] = {};
    AssemblyListing listing{ELF_32_ARM};
};

TEST_F(ArmTrim, RarelyUsedTargetsBecomePlainBytes)
{
    LogCapture log;
    // The logged threshold is 5, so the label requested five times is removed and the two
    // requested six times stay.
    ASSERT_EQ(TrimLabels(&listing), STATUS_OK);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0], std::make_pair(LogLevel_DEBUG, std::string("TrimLabels: threshold 5")));

    EXPECT_EQ(listing.rel32Labels().size(), 2u);
    EXPECT_EQ(listing.rel32Labels().find(0x200), nullptr);
    // Kept labels keep their indexes, leaving a gap.
    EXPECT_EQ(listing.rel32Labels().find(0x100)->index, 0);
    EXPECT_EQ(listing.rel32Labels().find(0x300)->index, 2);
    // Instruction 0 is the origin, and 7 to 11 are the five branches to 0x200, now plain bytes.
    // Every instruction still points into the fixture's buffer at its own 2-byte slice.
    for (size_t i = 1; i < listing.instructionCount(); ++i) {
        const Instruction &instruction = listing.instruction(i);
        const bool trimmed = i >= 7 && i < 12;
        EXPECT_EQ(instruction.kind(), trimmed ? INSTRUCTION_BYTES : INSTRUCTION_REL32_ARM) << i;
        EXPECT_EQ(listing.bytesOf(i), bytes + (i - 1) * 2);
        EXPECT_EQ(instruction.count(), 2u);
    }

    std::unique_ptr<EncodedProgram> program;
    ASSERT_EQ(encodeListing(listing, &program), STATUS_OK);
    // Entry 1 is the gap, filled with entry 0.
    EXPECT_EQ(toVector(program->rel32Rvas()), (std::vector<uint32_t>{0x100, 0x100, 0x300}));
    std::vector<uint32_t> ops(1, OP_ORIGIN);
    ops.insert(ops.end(), 6, 0x10D0);
    ops.push_back(OP_COPY);
    ops.insert(ops.end(), 6, 0x10D0);
    EXPECT_EQ(toVector(program->ops()), ops);
    // The five trimmed 2-byte instructions become one OP_COPY of 10 bytes, the slice from byte 12
    // to byte 21, between the two groups of six branch ops.
    EXPECT_EQ(toVector(program->copyCounts()), (std::vector<uint32_t>{10}));
    EXPECT_EQ(std::vector<uint8_t>(program->copyBytes().begin(), program->copyBytes().end()),
              std::vector<uint8_t>(bytes + 12, bytes + 22));
    // References keep their labels' indexes, 0 and 2, and nothing refers to the gap.
    std::vector<uint32_t> ix(6, 0);
    ix.insert(ix.end(), 6, 2);
    EXPECT_EQ(toVector(program->rel32Ix()), ix);
}

TEST_F(ArmTrim, BranchWithoutBytesFailsAndChangesNothing)
{
    // A branch to 0x400 with zero bytes cannot become plain bytes, so trimming fails with
    // STATUS_TRIM_FAILED and leaves all four labels and every branch as they were, including those
    // to 0x200.
    ASSERT_TRUE(listing.emitRel32Arm(0x10D0, listing.findOrMakeRel32Label(0x400), bytes, 0));
    EXPECT_EQ(TrimLabels(&listing), STATUS_TRIM_FAILED);
    EXPECT_EQ(listing.rel32Labels().size(), 4u);
    for (size_t i = 1; i < listing.instructionCount(); ++i)
        EXPECT_EQ(listing.instruction(i).kind(), INSTRUCTION_REL32_ARM);
}

TEST(TrimLabels, OtherKindsAreLeftAlone)
{
    // TrimLabels acts only on the ARM type: for each other type it succeeds without logging and
    // leaves even a branch with no bytes alone.
    for (ExecutableType kind : {EXE_ELF_32_X86, WIN_32_X86, WIN_32_X64, ELF_64_X64, MACHO_X86, MACHO_X64}) {
        LogCapture log;
        AssemblyListing listing(kind);
        const uint8_t bytes[4] = {};
        ASSERT_TRUE(listing.emitRel32Arm(0x30EA, listing.findOrMakeRel32Label(0x10), bytes, 0));
        EXPECT_EQ(TrimLabels(&listing), STATUS_OK);
        EXPECT_EQ(listing.rel32Labels().size(), 1u);
        EXPECT_EQ(listing.instruction(0).kind(), INSTRUCTION_REL32_ARM);
        EXPECT_TRUE(log.entries().empty());
    }
}

TEST(EncodedProgramBuilding, CopiesMerge)
{
    const uint8_t data[] = {1, 2, 3, 4, 5, 6};
    EncodedProgram program;
    // Three single bytes: COPY1, then COPY of 2, then COPY of 3.
    ASSERT_TRUE(program.addCopy(1, data));
    EXPECT_EQ(toVector(program.ops()), (std::vector<uint32_t>{OP_COPY1}));
    EXPECT_TRUE(program.copyCounts().empty());
    ASSERT_TRUE(program.addCopy(1, data + 1));
    ASSERT_TRUE(program.addCopy(1, data + 2));
    // After three single bytes, the three have merged into one OP_COPY with count 3.
    EXPECT_EQ(toVector(program.ops()), (std::vector<uint32_t>{OP_COPY}));
    EXPECT_EQ(toVector(program.copyCounts()), (std::vector<uint32_t>{3}));
    ASSERT_TRUE(program.addAbs32(0));
    ASSERT_TRUE(program.addCopy(2, data + 3));
    // After OP_ABS32, a 2-byte copy starts a new OP_COPY that the next single byte extends to 3.
    // After the origin, a lone byte stays OP_COPY1, and after OP_REL32 a zero-length copy still
    // adds OP_COPY with count 0.
    ASSERT_TRUE(program.addCopy(1, data + 5));
    ASSERT_TRUE(program.addOrigin(0x10));
    ASSERT_TRUE(program.addCopy(1, data));
    ASSERT_TRUE(program.addRel32(0));
    ASSERT_TRUE(program.addCopy(0, data));
    EXPECT_EQ(toVector(program.ops()),
              (std::vector<uint32_t>{OP_COPY, OP_ABS32, OP_COPY, OP_ORIGIN, OP_COPY1, OP_REL32, OP_COPY}));
    EXPECT_EQ(toVector(program.copyCounts()), (std::vector<uint32_t>{3, 3, 0}));
    EXPECT_EQ(std::vector<uint8_t>(program.copyBytes().begin(), program.copyBytes().end()),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 1}));
}

TEST(EncodedProgramBuilding, LabelTablesGrowAndFillGaps)
{
    EncodedProgram program;
    // Defining an index past the end grows the table, and the new slots hold 0xFFFFFFFF until
    // defined.
    ASSERT_TRUE(program.defineAbs32Label(2, 0x30));
    ASSERT_TRUE(program.defineAbs32Label(5, 0x60));
    ASSERT_TRUE(program.defineAbs32Label(3, 0x40));
    ASSERT_TRUE(program.defineRel32Label(1, 0x99));
    EXPECT_EQ(toVector(program.abs32Rvas()),
              (std::vector<uint32_t>{0xFFFFFFFF, 0xFFFFFFFF, 0x30, 0x40, 0xFFFFFFFF, 0x60}));
    // endLabels replaces each 0xFFFFFFFF with the entry before it, or with 0 when it is first:
    // index 4 takes 0x40 from index 3.
    program.endLabels();
    EXPECT_EQ(toVector(program.abs32Rvas()), (std::vector<uint32_t>{0, 0, 0x30, 0x40, 0x40, 0x60}));
    EXPECT_EQ(toVector(program.rel32Rvas()), (std::vector<uint32_t>{0, 0x99}));
}

} // namespace
