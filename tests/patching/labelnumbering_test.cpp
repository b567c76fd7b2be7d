// Numbering a new executable's labels after the old one's: code that only
// moved must reference the same label indexes on both sides, labels without
// a counterpart must get indexes of their own, and the programs must still
// assemble to the exact executables.
#include "addresstranslation.h"
#include "assemblylisting.h"
#include "disassembler.h"
#include "encodedprogram.h"
#include "executablefixtures.h"
#include "labelnumbering.h"
#include "patchstatus.h"
#include "petables.h"
#include "realexecutabletest.h"
#include "streams.h"
#include "syntheticexecutables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

using namespace vm3patching;

using namespace patchtest;

namespace {

// Function i of an order sits at kCodeStart + i * kFunctionSize. For example, the third function
// is at 0x100 + 2 * 40 = 0x150.
constexpr uint32_t kCodeStart = 0x100;
constexpr size_t kFunctionSize = 40;

// Function `id`: 17 bytes that only it has (none of them can start a
// reference), a call of the function at calleeAt, 17 more bytes of its own,
// a return.
Bytes function(int id, uint32_t at, uint32_t calleeAt)
{
    Bytes f;
    // The state depends only on id, so a function's own bytes are the same wherever it is placed.
    // Only its call displacement changes.
    uint32_t state = uint32_t(id) * 2654435761u + 1;
    auto ownBytes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            state = state * 1103515245u + 12345u;
            // (state >> 16) % 0x60 is 0 to 0x5F, so every byte lies in 0x20 to 0x7F.
            f.push_back(uint8_t(0x20 + (state >> 16) % 0x60));
        }
    };
    ownBytes(17);
    f.push_back(0xE8);
    // The call opcode is at at + 17 and its displacement at at + 18, so the next instruction
    // begins at at + 22. For example, a function at 0x100 calling 0x150 gets 0x150 - 0x116 = 0x3A.
    const Bytes displacement = synth::le32(calleeAt - (at + 22));
    f.insert(f.end(), displacement.begin(), displacement.end());
    ownBytes(17);
    // 17 + 1 + 4 + 17 + 1 = 40 bytes, matching kFunctionSize.
    f.push_back(0xC3);
    return f;
}

// An x86 ELF whose code holds the functions in the given order, each calling
// the function named in calls (which must be present).
Bytes program(const std::vector<int> &order, const std::map<int, int> &calls)
{
    // All addresses are fixed before any code is written, so that calls to later functions can be
    // encoded.
    std::map<int, uint32_t> address;
    for (size_t i = 0; i < order.size(); ++i)
        address[order[i]] = uint32_t(kCodeStart + i * kFunctionSize);
    Bytes code;
    for (int id : order) {
        // calls.at throws when an id has no entry.
        const Bytes f = function(id, address[id], address[calls.at(id)]);
        code.insert(code.end(), f.begin(), f.end());
    }
    return synth::makeElf({false, 3, 3, 0, {{1, kCodeStart, code}}});
}

std::unique_ptr<AssemblyListing> listing(const Bytes &file)
{
    std::unique_ptr<AssemblyListing> l;
    // EXPECT rather than ASSERT, since ASSERT cannot return a value. A null listing is left for
    // the caller to assert on.
    EXPECT_EQ(parseDetectedExecutable(file.data(), file.size(), &l), STATUS_OK);
    return l;
}

// The rel32 label index at each function's start, by function id.
std::map<int, int32_t> indexOfFunction(const AssemblyListing &l, const std::vector<int> &order)
{
    // Only functions whose start carries a rel32 label get an entry. In kCalls, 7 is called by no
    // one, so it has no label.
    std::map<int, int32_t> index;
    for (size_t i = 0; i < order.size(); ++i) {
        if (const Label *label = l.rel32Labels().find(uint32_t(kCodeStart + i * kFunctionSize)))
            index[order[i]] = label->index;
    }
    return index;
}

std::set<int32_t> indexesOf(const LabelTable &table)
{
    GrowableArray<Label *> labels;
    EXPECT_TRUE(table.sorted(&labels));
    std::set<int32_t> indexes;
    for (const Label *label : labels)
        indexes.insert(label->index);
    // indexesOf is also called just for this check that every label's index is distinct.
    EXPECT_EQ(indexes.size(), labels.size()) << "two labels share an index";
    return indexes;
}

Bytes assembled(const AssemblyListing &l, const EncodedProgram *older = nullptr)
{
    std::unique_ptr<EncodedProgram> p;
    EXPECT_EQ(encodeListing(l, &p), STATUS_OK);
    // With an older program given, the new program's unused entries are aligned to it before
    // assembly. The output must still be the exact executable.
    if (older) {
        EXPECT_TRUE(alignUnusedEntries(*older, l, p.get()));
    }
    ByteSink out;
    EXPECT_EQ(assembleProgram(p.get(), &out), STATUS_OK);
    return Bytes(out.data(), out.data() + out.length());
}

// Every id from 0 to 7 calls another. In the six-function old program, each of 0 to 5 is called,
// so each starts with a label.
const std::map<int, int> kCalls = {{0, 3}, {1, 4}, {2, 0}, {3, 5}, {4, 1}, {5, 2}, {6, 0}, {7, 6}};

TEST(LabelNumbering, MovedFunctionsKeepTheirOldIndexesAndNewOnesGetFreshOnes)
{
    const std::vector<int> oldOrder = {0, 1, 2, 3, 4, 5};
    // 2 and 4 moved, 6 and 7 added in front (everything after them shifts).
    const std::vector<int> newOrder = {7, 6, 0, 2, 1, 3, 5, 4};
    const Bytes oldFile = program(oldOrder, kCalls), newFile = program(newOrder, kCalls);
    auto older = listing(oldFile), newer = listing(newFile);
    ASSERT_TRUE(older && newer);

    // Numbering must give every old function its old index even though each one moved.
    ASSERT_TRUE(numberLabelsLike(*older, newer.get()));
    const std::map<int, int32_t> oldIndex = indexOfFunction(*older, oldOrder);
    const std::map<int, int32_t> newIndex = indexOfFunction(*newer, newOrder);
    for (int id : oldOrder)
        EXPECT_EQ(newIndex.at(id), oldIndex.at(id)) << "function " << id;
    // Function 6 is called (by 7), so it has a label, beyond the old table.
    EXPECT_GE(newIndex.at(6), int32_t(oldIndex.size()));
    indexesOf(newer->rel32Labels());
    // Renumbering must not change what the listing assembles to.
    EXPECT_TRUE(assembled(*newer) == newFile);
}

TEST(LabelNumbering, MatchingInStepsRenumbersAListingMadeAgainAfterTheOthersAreGone)
{
    const std::vector<int> oldOrder = {0, 1, 2, 3, 4, 5};
    const std::vector<int> newOrder = {7, 6, 0, 2, 1, 3, 5, 4};
    const Bytes oldFile = program(oldOrder, kCalls), newFile = program(newOrder, kCalls);
    auto older = listing(oldFile), newer = listing(newFile), expected = listing(newFile);
    ASSERT_TRUE(older && newer && expected);
    // The reference result from one-shot numbering.
    ASSERT_TRUE(numberLabelsLike(*older, expected.get()));

    LabelMatching matching;
    ASSERT_TRUE(matching.takeOlder(*older));
    ASSERT_TRUE(matching.takeNewer(*newer));
    const std::map<int, int32_t> oldIndex = indexOfFunction(*older, oldOrder);
    // Both listings are dropped before match(), so the matching must keep all it needs from
    // takeOlder and takeNewer.
    older.reset();
    newer.reset();
    ASSERT_TRUE(matching.match());
    auto again = listing(newFile);
    ASSERT_TRUE(again);
    ASSERT_TRUE(matching.renumber(again.get()));
    EXPECT_EQ(indexOfFunction(*again, newOrder), indexOfFunction(*expected, newOrder));
    // Function 2 moved between versions, yet it keeps its old index.
    EXPECT_EQ(indexOfFunction(*again, newOrder).at(2), oldIndex.at(2));
    EXPECT_TRUE(assembled(*again) == newFile);
}

TEST(LabelNumbering, TheSameExecutableKeepsEveryIndex)
{
    const std::vector<int> order = {0, 1, 2, 3, 4, 5};
    const Bytes file = program(order, kCalls);
    auto older = listing(file), newer = listing(file);
    ASSERT_TRUE(numberLabelsLike(*older, newer.get()));
    EXPECT_EQ(indexOfFunction(*newer, order), indexOfFunction(*older, order));
}

TEST(LabelNumbering, EntriesOfRemovedLabelsKeepTheOldDistances)
{
    // Function 3 (called by 0) goes; 0 calls 5 instead. The later functions
    // move up by one function's size.
    const std::vector<int> oldOrder = {0, 1, 2, 3, 4, 5};
    const std::vector<int> newOrder = {0, 1, 2, 4, 5};
    std::map<int, int> newCalls = kCalls;
    newCalls[0] = 5;
    // Old labels lie 0x28 apart. In the new file, 4 sits at 0x150, where 3 was, and everything
    // after it closed up by 0x28.
    const Bytes oldFile = program(oldOrder, kCalls), newFile = program(newOrder, newCalls);
    auto older = listing(oldFile), newer = listing(newFile);
    std::unique_ptr<EncodedProgram> olderProgram;
    // Encoded before numbering, so the older program keeps the reader's own indexes.
    ASSERT_EQ(encodeListing(*older, &olderProgram), STATUS_OK);
    ASSERT_TRUE(numberLabelsLike(*older, newer.get()));

    std::unique_ptr<EncodedProgram> newerProgram;
    ASSERT_EQ(encodeListing(*newer, &newerProgram), STATUS_OK);
    ASSERT_TRUE(alignUnusedEntries(*olderProgram, *newer, newerProgram.get()));
    const GrowableArray<uint32_t> &o = olderProgram->rel32Rvas(), &n = newerProgram->rel32Rvas();
    // Alignment leaves a slot for the removed label, so both tables have the same number of
    // entries.
    ASSERT_EQ(n.size(), o.size());
    // The removed label's slot continues the old spacing, so only the entry
    // after it (where the code closed up) differs from the old distances.
    size_t differing = 0;
    // Compares each pair of consecutive entries' spacing. Only the one gap where the code closed
    // up may differ.
    for (size_t i = 1; i < o.size(); ++i)
        differing += (n[i] - n[i - 1]) != (o[i] - o[i - 1]);
    EXPECT_EQ(differing, 1u);
    EXPECT_TRUE(assembled(*newer, olderProgram.get()) == newFile);
}

// Two versions of the program with their labels numbered: 7 and 6 are
// added in front, so every old function moved.
class AddressTranslationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        older = listing(oldFile);
        newer = listing(newFile);
        // The older program is encoded before numberLabelsLike renumbers the newer listing against
        // the older one.
        ASSERT_EQ(encodeListing(*older, &olderProgram), STATUS_OK);
        ASSERT_TRUE(numberLabelsLike(*older, newer.get()));
    }

    // The orders must stay declared before oldFile and newFile, whose initialisers read them,
    // because members initialise in declaration order.
    const std::vector<int> oldOrder = {0, 1, 2, 3, 4, 5};
    const std::vector<int> newOrder = {7, 6, 0, 2, 1, 3, 5, 4};
    // The listings borrow the files' bytes.
    const Bytes oldFile = program(oldOrder, kCalls), newFile = program(newOrder, kCalls);
    std::unique_ptr<AssemblyListing> older, newer;
    std::unique_ptr<EncodedProgram> olderProgram;
};

TEST_F(AddressTranslationTest, AddressesOfPairedLabelsReadAsTheOldOnes)
{
    AddressTranslation translation;
    ASSERT_TRUE(translation.build(*olderProgram, *newer));

    // The address of function id in an order. For example, at(newOrder, 2) is 0x100 + 3 * 40 =
    // 0x178, and at(oldOrder, 2) is 0x150.
    auto at = [](const std::vector<int> &order, int id) {
        const size_t i = size_t(std::find(order.begin(), order.end(), id) - order.begin());
        return uint32_t(kCodeStart + i * kFunctionSize);
    };
    constexpr uint32_t base = 0x400000;
    struct Case {
        const char *name;
        uint32_t value;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"a moved function's address", at(newOrder, 2), at(oldOrder, 2)},
        {"an address inside a moved function", at(newOrder, 2) + 5, at(newOrder, 2) + 5},
        {"image base plus an address inside one", base + at(newOrder, 3) + 5, base + at(oldOrder, 3) + 5},
        {"an unrelated value", 0x12345678, 0x12345678},
        {"a value below the code", 7, 7},
    };
    // The three-byte prefix puts every value at an odd offset.
    Bytes input = bytesOf("xyz"); // values need not be aligned
    for (const Case &c : cases) {
        const Bytes v = synth::le32(c.value);
        input.insert(input.end(), v.begin(), v.end());
    }
    Bytes output(input.size());
    // base is passed as 0x400000, the same value the image-base case adds to its input.
    translation.translate(input.data(), input.size(), base, output.data());
    for (size_t i = 0; i < cases.size(); ++i) {
        uint32_t value;
        std::memcpy(&value, output.data() + 3 + 4 * i, 4);
        EXPECT_EQ(value, cases[i].expected) << cases[i].name;
    }
    EXPECT_TRUE(Bytes(output.begin(), output.begin() + 3) == bytesOf("xyz"));

    // Nothing paired: the bytes stay as they are.
    AddressTranslation none;
    // An empty EncodedProgram pairs no labels.
    ASSERT_TRUE(none.build(EncodedProgram(), *newer));
    none.translate(input.data(), input.size(), base, output.data());
    EXPECT_TRUE(output == input);
}

// A 64-bit PE file whose runtime function table (at 0x3000) holds these
// entries.
Bytes withRuntimeFunctions(const std::vector<RuntimeFunction> &functions, uint32_t tableSize = 0)
{
    Bytes table;
    for (const RuntimeFunction &f : functions) {
        // Each entry is 12 bytes: begin, end and unwind, little-endian.
        for (uint32_t v : {f.begin, f.end, f.unwind}) {
            const Bytes b = synth::le32(v);
            table.insert(table.end(), b.begin(), b.end());
        }
    }
    synth::PePlan plan;
    plan.is64 = true;
    plan.exceptionsAddress = 0x3000;
    // A non-zero tableSize overrides the real table size, so that cases can cut the table or
    // stretch it past its section.
    plan.exceptionsSize = tableSize ? tableSize : uint32_t(table.size());
    plan.sections = {{".text", 0x1000, 0x400, Bytes(0x200, 0xC3)}, {".pdata", 0x3000, 0x600, table}};
    return synth::makePe(plan);
}

TEST(RuntimeFunctions, TheTableIsReadOnlyFromA64BitPeFileAndInsideIt)
{
    const std::vector<RuntimeFunction> functions = {{0x1000, 0x1040, 0x5000}, {0x1040, 0x1100, 0x5010}};
    struct Case {
        const char *name;
        Bytes file;
        size_t expected;
    };
    Bytes pe32 = withRuntimeFunctions(functions);
    // Sets the high byte of the optional header magic, turning 0x20B (PE32+) into 0x10B (PE32).
    pe32[synth::peOptionalHeader(synth::PePlan()) + 1] = 0x01; // magic 0x10B
    // A size of 20 covers one whole entry and 8 bytes of the next, so only one entry is read.
    const std::vector<Case> cases = {
        {"both entries", withRuntimeFunctions(functions), 2},
        {"a size that ends inside an entry", withRuntimeFunctions(functions, 20), 1},
        {"a table reaching beyond its section", withRuntimeFunctions(functions, 0x1000), 0},
        {"a 32-bit PE file", pe32, 0},
        {"not a PE file", bytesOf("not an executable at all, but long enough to have a header of one"), 0},
    };
    for (const Case &c : cases) {
        GrowableArray<RuntimeFunction> read;
        // Reading succeeds in every case. Only the number of entries differs.
        ASSERT_TRUE(readRuntimeFunctions(c.file.data(), c.file.size(), &read)) << c.name;
        ASSERT_EQ(read.size(), c.expected) << c.name;
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].begin, functions[i].begin) << c.name;
            EXPECT_EQ(read[i].end, functions[i].end) << c.name;
            EXPECT_EQ(read[i].unwind, functions[i].unwind) << c.name;
        }
    }
}

struct NamedExport {
    std::string name;
    uint32_t address;
};

// A PE file exporting these (the export table at 0x4000, names after it);
// an ordinal may be given out of range and a name address moved away.
Bytes withExports(const std::vector<NamedExport> &exports, uint16_t badOrdinalAt = 0xFFFF,
                  uint32_t badNameAt = 0xFFFFFFFF)
{
    const uint32_t base = 0x4000, count = uint32_t(exports.size());
    // Layout after the 40-byte directory: the function array, the name pointers, the 16-bit
    // ordinals, then the names. For three exports, that is 0x4028, 0x4034, 0x4040 and text at
    // 0x4046.
    const uint32_t functions = base + 40, names = functions + 4 * count, ordinals = names + 4 * count;
    uint32_t text = ordinals + 2 * count;
    Bytes table(40, 0), functionArray, nameArray, ordinalArray, texts;
    // Export directory fields: NumberOfFunctions at 20, NumberOfNames at 24, then the three array
    // addresses at 28, 32 and 36.
    synth::put32(&table, 20, count);
    synth::put32(&table, 24, count);
    synth::put32(&table, 28, functions);
    synth::put32(&table, 32, names);
    synth::put32(&table, 36, ordinals);
    for (uint32_t i = 0; i < count; ++i) {
        functionArray = functionArray + synth::le32(exports[i].address);
        // 0x90000 lies beyond the generated file.
        nameArray = nameArray + synth::le32(i == badNameAt ? 0x90000 : text);
        // An ordinal equal to count is one past the last function.
        const uint16_t ordinal = i == badOrdinalAt ? uint16_t(count) : uint16_t(i);
        ordinalArray.push_back(uint8_t(ordinal));
        ordinalArray.push_back(uint8_t(ordinal >> 8));
        texts = texts + bytesOf(exports[i].name) + Bytes(1, 0);
        // Names are NUL-terminated, so the next name starts name length + 1 bytes later.
        text += uint32_t(exports[i].name.size() + 1);
    }
    const Bytes edata = table + functionArray + nameArray + ordinalArray + texts;
    synth::PePlan plan;
    plan.sections = {{".text", 0x1000, 0x400, Bytes(0x200, 0xC3)}, {".edata", base, 0x600, edata}};
    Bytes file = synth::makePe(plan);
    // Data directory entry 0 starts 96 bytes into the optional header of the default plan.
    const size_t directory = synth::peOptionalHeader(plan) + 96; // export directory: entry 0
    synth::put32(&file, directory, base);
    synth::put32(&file, directory + 4, uint32_t(edata.size()));
    return file;
}

TEST(PeExports, NamedExportsAreReadWhereTheyLieInTheFile)
{
    const std::vector<NamedExport> exports = {{"alpha", 0x1010}, {"beta", 0x1020}, {"gamma", 0x1030}};
    struct Case {
        const char *name;
        Bytes file;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"all three", withExports(exports), {"alpha", "beta", "gamma"}},
        {"an ordinal beyond the functions", withExports(exports, 1), {"alpha", "gamma"}},
        {"a name outside the file", withExports(exports, 0xFFFF, 2), {"alpha", "beta"}},
        {"no export table", withRuntimeFunctions({}), {}},
    };
    for (const Case &c : cases) {
        GrowableArray<Export> read;
        ASSERT_TRUE(readExports(c.file.data(), c.file.size(), &read)) << c.name;
        ASSERT_EQ(read.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < read.size(); ++i) {
            const std::string name(reinterpret_cast<const char *>(read[i].name), read[i].nameLength);
            EXPECT_EQ(name, c.expected[i]) << c.name;
            // Every name read is one of exports, so e is found.
            const auto e = std::find_if(exports.begin(), exports.end(),
                                        [&](const NamedExport &x) { return x.name == name; });
            EXPECT_EQ(read[i].address, e->address) << c.name;
        }
    }
}

TEST_F(AddressTranslationTest, ExportsOfTheSameNameReadAsTheOldOnes)
{
    // "moved" is exported by code no label covers; "added" is new; the names
    // themselves move too, as "added" comes first.
    const Bytes oldPe = withExports({{"moved", 0x7000}}), newPe = withExports({{"added", 0x7100}, {"moved", 0x7200}});
    AddressTranslation translation;
    ASSERT_TRUE(translation.build(*olderProgram, *newer, oldPe.data(), oldPe.size(), newPe.data(), newPe.size()));
    GrowableArray<Export> olds, news;
    ASSERT_TRUE(readExports(oldPe.data(), oldPe.size(), &olds) && readExports(newPe.data(), newPe.size(), &news));
    ASSERT_EQ(news.size(), 2u);
    // Input holds moved's new address, moved's new name address, then added's address. Only the
    // first two have an old export of the same name.
    const Bytes input = synth::le32(news[1].address) + synth::le32(news[1].nameAddress) + synth::le32(news[0].address);
    Bytes output(input.size());
    translation.translate(input.data(), input.size(), 0, output.data());
    EXPECT_TRUE(output ==
                synth::le32(olds[0].address) + synth::le32(olds[0].nameAddress) + synth::le32(news[0].address));
}

TEST_F(AddressTranslationTest, RuntimeFunctionsOfPairedFunctionsReadAsTheOldOnes)
{
    // Each function's entry: its start, a made-up end inside it and unwind
    // information in its own order; 6 and 7 are new.
    auto entries = [](const std::vector<int> &order, uint32_t unwindBase) {
        std::vector<RuntimeFunction> table;
        for (size_t i = 0; i < order.size(); ++i) {
            const uint32_t at = uint32_t(kCodeStart + i * kFunctionSize);
            // Unwind bases differ between the versions, and entries are 8 apart by position. For
            // example, function 2 has new entry 0x178, 0x196, 0x5118 and old entry 0x150, 0x16E,
            // 0x5010.
            table.push_back({at, at + 30, unwindBase + 8 * uint32_t(i)});
        }
        return table;
    };
    const std::vector<RuntimeFunction> oldTable = entries(oldOrder, 0x5000), newTable = entries(newOrder, 0x5100);
    const Bytes oldPe = withRuntimeFunctions(oldTable), newPe = withRuntimeFunctions(newTable);
    AddressTranslation translation;
    ASSERT_TRUE(translation.build(*olderProgram, *newer, oldPe.data(), oldPe.size(), newPe.data(), newPe.size()));

    for (size_t i = 0; i < newOrder.size(); ++i) {
        const RuntimeFunction &n = newTable[i];
        Bytes entry = synth::le32(n.begin) + synth::le32(n.end) + synth::le32(n.unwind), out(12);
        translation.translate(entry.data(), entry.size(), 0, out.data());
        const size_t oldAt = size_t(std::find(oldOrder.begin(), oldOrder.end(), newOrder[i]) - oldOrder.begin());
        // A position past the end means the function is absent from the old order, as 6 and 7 are.
        if (oldAt == oldOrder.size()) {
            EXPECT_TRUE(out == entry) << "function " << newOrder[i] << " is new";
            continue;
        }
        const RuntimeFunction &o = oldTable[oldAt];
        EXPECT_TRUE(out == synth::le32(o.begin) + synth::le32(o.end) + synth::le32(o.unwind))
            << "function " << newOrder[i];
    }
}

class LabelNumberingOfRealExecutables : public RealExecutableTest
{};

TEST_P(LabelNumberingOfRealExecutables, IndexesStayDistinctAndTheProgramAssemblesAsBefore)
{
    auto older = listing(m_v1.bytes), newer = listing(m_v2.bytes);
    ASSERT_TRUE(older && newer);
    // Both listings are trimmed before encoding and numbering.
    ASSERT_EQ(TrimLabels(older.get()), STATUS_OK);
    ASSERT_EQ(TrimLabels(newer.get()), STATUS_OK);
    std::unique_ptr<EncodedProgram> olderProgram;
    // The reference bytes come from assembling newer before it is renumbered.
    ASSERT_EQ(encodeListing(*older, &olderProgram), STATUS_OK);
    // Numbered in address order, as the reader left it.
    const Bytes expected = assembled(*newer);
    ASSERT_TRUE(numberLabelsLike(*older, newer.get()));
    indexesOf(newer->abs32Labels());
    indexesOf(newer->rel32Labels());
    // Numbering and alignment to the older program must not change the assembled bytes.
    EXPECT_TRUE(assembled(*newer, olderProgram.get()) == expected);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, LabelNumberingOfRealExecutables, ::testing::ValuesIn(executableKinds()), kindName);

} // namespace
