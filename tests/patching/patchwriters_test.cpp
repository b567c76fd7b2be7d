// The generating side: differences, containers and ensemble patches made by
// the writers must be read back by the real readers to exactly their input.
#include "container.h"
#include "containerwriter.h"
#include "difference.h"
#include "differencewriter.h"
#include "elftables.h"
#include "ensemblepatch.h"
#include "ensemblepatchwriter.h"
#include "executablefixtures.h"
#include "lzmaioout.h"
#include "patchfixtures.h"
#include "patchstatus.h"
#include "realexecutabletest.h"
#include "streams.h"
#include "syntheticexecutables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace vm3patching;

using namespace patchtest;

namespace {

Bytes applied(const Bytes &old, const Bytes &difference, bool withHeader, bool *ok)
{
    ByteSource oldSource(old.data(), old.size());
    ByteSource diff(difference.data(), difference.size());
    ByteSink out;
    *ok = applyDifference(oldSource, diff, out, withHeader);
    return Bytes(out.data(), out.data() + out.length());
}

Bytes difference(const Bytes &old, const Bytes &newer, bool withHeader)
{
    ByteSink out;
    const bool ok = withHeader ? writeDifferenceWithHeader(old.data(), old.size(), newer.data(), newer.size(), out)
                               : writeDifference(old.data(), old.size(), newer.data(), newer.size(), out);
    EXPECT_TRUE(ok);
    return Bytes(out.data(), out.data() + out.length());
}

// Random data with a few edits, insertions and a moved block, as between two
// builds of a data file.
Bytes edited(const Bytes &base)
{
    Bytes b = base;
    for (size_t i = 100; i < b.size(); i += 997)
        b[i] ^= 0x5A;
    b.insert(b.begin() + long(b.size() / 3), 300, 'i');
    Bytes moved(b.begin() + 1000, b.begin() + 3000);
    b.erase(b.begin() + 1000, b.begin() + 3000);
    b.insert(b.end() - 500, moved.begin(), moved.end());
    return b;
}

struct DifferenceCase {
    const char *name;
    Bytes old;
    Bytes newer;
};

TEST(DifferenceWriter, EveryPairRoundTripsWithAndWithoutHeader)
{
    const Bytes random = randomBytes(60000, 3);
    const std::vector<DifferenceCase> cases = {
        {"both empty", {}, {}},
        {"old empty", {}, randomBytes(5000, 1)},
        {"new empty", randomBytes(5000, 1), {}},
        {"identical", random, random},
        {"edited", random, edited(random)},
        {"unrelated", randomBytes(20000, 4), randomBytes(30000, 5)},
        {"repetitive", Bytes(100000, 'a'), Bytes(120000, 'a') + bytesOf("tail")},
        {"one byte", bytesOf("x"), bytesOf("y")},
    };
    for (const DifferenceCase &c : cases) {
        for (bool withHeader : {false, true}) {
            bool ok = false;
            const Bytes result = applied(c.old, difference(c.old, c.newer, withHeader), withHeader, &ok);
            EXPECT_TRUE(ok) << c.name << (withHeader ? " with header" : "");
            EXPECT_TRUE(result == c.newer) << c.name << (withHeader ? " with header" : "");
        }
    }
}

struct KnownRunsCase {
    const char *name;
    std::vector<MatchedRun> known;
    size_t indexTo;
};

TEST(DifferenceWriter, KnownRunsAndAnIndexRangeStillRebuildTheNewData)
{
    // old: A (0..20000) B (20000..50000); new: B' (B edited), data, A, data.
    const Bytes a = randomBytes(20000, 21), b = randomBytes(30000, 22);
    const Bytes old = a + b;
    Bytes bEdited = b;
    for (size_t i = 0; i < bEdited.size(); i += 501)
        bEdited[i] ^= 0x11;
    const Bytes newer = bEdited + randomBytes(700, 23) + a + edited(randomBytes(4000, 24));
    const uint32_t aAt = 30700;
    const std::vector<KnownRunsCase> cases = {
        // The first copy is not at old position 0, and its bytes need corrections.
        {"known run first", {{0, 20000, 30000}}, SIZE_MAX},
        {"two known runs, data between and after", {{0, 20000, 30000}, {aAt, 0, 20000}}, SIZE_MAX},
        {"back to back", {{0, 20000, 30000}, {30000, 0, 700}}, SIZE_MAX},
        {"nothing left to search",
         {{0, 20000, 30000}, {30000, 0, 700}, {aAt, 0, 20000}, {aAt + 20000, 0, uint32_t(newer.size()) - aAt - 20000}},
         0},
        {"index over part of the old data", {{aAt, 0, 20000}}, 20000},
        {"empty index", {}, 0},
    };
    for (const KnownRunsCase &c : cases) {
        DifferenceOptions options;
        options.known = c.known.data();
        options.knownCount = c.known.size();
        options.indexTo = c.indexTo;
        ByteSink out;
        ASSERT_TRUE(writeDifference(old.data(), old.size(), newer.data(), newer.size(), out, options)) << c.name;
        bool ok = false;
        EXPECT_TRUE(applied(old, Bytes(out.data(), out.data() + out.length()), false, &ok) == newer) << c.name;
        EXPECT_TRUE(ok) << c.name;
    }

    // Known runs out of order or beyond the data are refused.
    const MatchedRun wrong[] = {{aAt, 0, 20000}, {0, 20000, 30000}};
    const MatchedRun beyond[] = {{0, 40000, 20000}};
    for (const auto &known : {std::make_pair(wrong, size_t(2)), std::make_pair(beyond, size_t(1))}) {
        DifferenceOptions options;
        options.known = known.first;
        options.knownCount = known.second;
        ByteSink out;
        EXPECT_FALSE(writeDifference(old.data(), old.size(), newer.data(), newer.size(), out, options));
    }
}

TEST(DifferenceWriter, LargeNewDataSearchedInTwoHalvesRoundTrips)
{
    // Over 8 MiB of new data is searched as two halves on two threads; the
    // edits lie on both sides of the seam, and one moved block crosses it.
    const Bytes old = randomBytes(size_t(9) << 20, 31);
    const Bytes newer = edited(old);
    const Bytes d = difference(old, newer, false);
    EXPECT_LT(d.size(), size_t(64) << 10);
    bool ok = false;
    EXPECT_TRUE(applied(old, d, false, &ok) == newer);
    EXPECT_TRUE(ok);
}

TEST(DifferenceWriter, ASearchStandInOnlySteersTheSearch)
{
    // The search sees other bytes than the new data (here: the old data's,
    // or bytes that match nothing); the difference must still rebuild the
    // new data itself.
    const Bytes old = randomBytes(40000, 31);
    const Bytes newer = edited(old);
    Bytes shifted = newer;
    for (size_t i = 0; i < shifted.size(); i += 4)
        shifted[i] = uint8_t(shifted[i] + 1);
    const std::vector<std::pair<const char *, Bytes>> standIns = {
        {"the new data", newer},
        {"new data with every fourth byte changed", shifted},
        {"bytes that match nothing", randomBytes(newer.size(), 32)},
    };
    for (const auto &standIn : standIns) {
        DifferenceOptions options;
        options.searchNew = standIn.second.data();
        ByteSink out;
        ASSERT_TRUE(writeDifference(old.data(), old.size(), newer.data(), newer.size(), out, options)) << standIn.first;
        bool ok = false;
        EXPECT_TRUE(applied(old, Bytes(out.data(), out.data() + out.length()), false, &ok) == newer) << standIn.first;
        EXPECT_TRUE(ok) << standIn.first;

        // The same difference from the stand-in given as the new data with
        // corrections to the real bytes (in groups of four, the last one
        // reaching past the end).
        Bytes search = standIn.second;
        search.back() = uint8_t(newer.back() + 1);
        std::vector<NewDataCorrection> corrections;
        for (size_t i = 0; i < search.size(); ++i) {
            if (search[i] == newer[i])
                continue;
            NewDataCorrection c = {uint32_t(i), {0, 0, 0, 0}};
            for (size_t k = 0; k < 4 && i + k < newer.size(); ++k)
                c.bytes[k] = newer[i + k];
            corrections.push_back(c);
            i += 3;
        }
        DifferenceOptions corrected;
        corrected.corrections = corrections.data();
        corrected.correctionCount = corrections.size();
        ByteSink fromSearch;
        ASSERT_TRUE(writeDifference(old.data(), old.size(), search.data(), search.size(), fromSearch, corrected))
            << standIn.first;
        EXPECT_TRUE(applied(old, Bytes(fromSearch.data(), fromSearch.data() + fromSearch.length()), false, &ok) ==
                    newer)
            << standIn.first;
    }

    // Corrections beyond the data or closer than four bytes are refused.
    const NewDataCorrection beyond[] = {{uint32_t(newer.size()), {1, 2, 3, 4}}};
    const NewDataCorrection overlapping[] = {{8, {1, 2, 3, 4}}, {11, {1, 2, 3, 4}}};
    for (const auto &wrong : {std::make_pair(beyond, size_t(1)), std::make_pair(overlapping, size_t(2))}) {
        DifferenceOptions options;
        options.corrections = wrong.first;
        options.correctionCount = wrong.second;
        ByteSink out;
        EXPECT_FALSE(writeDifference(old.data(), old.size(), newer.data(), newer.size(), out, options));
    }
}

TEST(DifferenceWriter, SimilarDataGivesASmallDifferenceAndTheSmallestMethod)
{
    const Bytes old = randomBytes(200000, 8);
    const Bytes newer = edited(old);
    const Bytes diff = difference(old, newer, false);
    EXPECT_LT(diff.size(), 6000u); // the inserted and moved bytes are not in old, the rest copies
    ASSERT_FALSE(diff.empty());
    EXPECT_LE(diff[0], COMPRESSION_WHOLE);

    // Short differences are stored plainly: compression would only add bytes.
    const Bytes tiny = difference(bytesOf("abc"), bytesOf("abd"), false);
    ASSERT_FALSE(tiny.empty());
    EXPECT_EQ(tiny[0], COMPRESSION_NONE);
}

// Random bytes below 0x80, so that filler of 0xEE agrees with none of them.
Bytes lowBytes(size_t n, uint32_t seed)
{
    Bytes b = randomBytes(n, seed);
    for (uint8_t &c : b)
        c &= 0x7F;
    return b;
}

TEST(DifferenceWriter, ARepeatedRecordAlignsWithTheCopyItsSurroundingsAgreeWith)
{
    // The old data holds one record many times, each copy between its own
    // block and a tail; the new data holds the record once. The exact match
    // alone cannot tell the copies apart: the run must lie where the bytes
    // around it agree, and on a tie where the preceding run was.
    constexpr size_t kCopies = 40, kWanted = 23, kRecord = 40, kTail = 30, kBlock = 500;
    const Bytes record = lowBytes(kRecord, 41), sharedTail = lowBytes(kTail, 42);
    const Bytes filler(300, 0xEE);
    for (const bool ownTails : {true, false}) {
        Bytes old = lowBytes(3000, 43), wantedBlock, wantedTail;
        size_t wantedAt = 0;
        for (size_t k = 0; k < kCopies; ++k) {
            const Bytes block = lowBytes(kBlock, uint32_t(100 + k));
            const Bytes tail = ownTails ? lowBytes(kTail, uint32_t(200 + k)) : sharedTail;
            if (k == kWanted) {
                wantedBlock = block;
                wantedTail = tail;
                wantedAt = old.size() + kBlock;
            }
            old = old + block + record + tail;
        }
        // Own tails: every sixth byte changed (as offsets would), too short
        // a stretch for a match of its own; the rest agrees with the wanted
        // copy only. Shared tails: the wanted copy's block comes first, then
        // bytes that were not there.
        Bytes tail = wantedTail;
        for (size_t i = 0; i < tail.size(); i += 6)
            tail[i] = 0xEE;
        const Bytes before = ownTails ? filler : wantedBlock + Bytes(50, 0xEE);
        const Bytes newer = before + record + tail + filler;
        const size_t recordAt = before.size();

        GrowableArray<MatchedRun> runs;
        ASSERT_TRUE(findMatchedRuns(old.data(), old.size(), newer.data(), newer.size(), &runs)) << ownTails;
        bool found = false;
        for (const MatchedRun &run : runs) {
            if (run.newStart <= recordAt && recordAt + kRecord <= size_t(run.newStart) + run.length) {
                found = true;
                EXPECT_EQ(size_t(run.oldStart) + (recordAt - run.newStart), wantedAt) << ownTails;
            }
        }
        EXPECT_TRUE(found) << ownTails;
    }
}

TEST(DifferenceWriter, AMatchElsewhereIsTakenOnlyWhenItBeatsTheAlignmentByMoreThanTheMargin)
{
    // The new data is the old data's first part, then a record that the
    // current alignment gets right but for 12 bytes, while the old data's
    // end holds it exactly. The search moves there only when 12 exceeds the
    // margin.
    constexpr size_t kDiffering = 12;
    const Bytes front = randomBytes(2000, 51), record = randomBytes(40, 52), middle = randomBytes(2000, 53);
    Bytes nearRecord = record;
    for (size_t i = 0; i < kDiffering; ++i)
        nearRecord[3 * i + 1] ^= 0x5A;
    const Bytes old = front + nearRecord + middle + record;
    const Bytes newer = front + record + middle;
    const size_t recordAtEnd = old.size() - record.size();
    struct Case {
        uint32_t margin;
        bool movesToTheEnd;
    };
    for (const Case c : {Case{kDefaultSwitchMargin, true}, Case{11, true}, Case{12, false}, Case{20, false}}) {
        DifferenceOptions options;
        options.switchMargin = c.margin;
        GrowableArray<MatchedRun> runs;
        ASSERT_TRUE(findMatchedRuns(old.data(), old.size(), newer.data(), newer.size(), &runs, options)) << c.margin;
        bool movedToTheEnd = false;
        for (const MatchedRun &run : runs)
            movedToTheEnd |= run.oldStart <= recordAtEnd && recordAtEnd < size_t(run.oldStart) + run.length;
        EXPECT_EQ(movedToTheEnd, c.movesToTheEnd) << c.margin;
        ByteSink out;
        ASSERT_TRUE(writeDifference(old.data(), old.size(), newer.data(), newer.size(), out, options));
        bool ok = false;
        EXPECT_TRUE(applied(old, Bytes(out.data(), out.data() + out.length()), false, &ok) == newer) << c.margin;
        EXPECT_TRUE(ok) << c.margin;
    }
}

// --------------------------------------------------------------- containers

Bytes decoded(const Bytes &container, bool *ok)
{
    ByteSink out;
    *ok = decodeContainer(container.data(), container.size(), out);
    return Bytes(out.data(), out.data() + out.length());
}

uint32_t directiveOf(const Bytes &container)
{
    ByteSource s(container.data(), container.size());
    uint32_t magic = 0, checksum = 0, directive = 0;
    EXPECT_TRUE(s.readVarint32(magic) && s.readVarint32(checksum) && s.readVarint32(directive));
    EXPECT_EQ(magic, kContainerMagic);
    return directive;
}

// The number of streams in a disassembled container's payload.
uint32_t payloadStreams(const Bytes &container)
{
    ByteSource s(container.data(), container.size());
    uint32_t header;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(s.readVarint32(header));
    ByteSink payload;
    EXPECT_TRUE(Lzma2Block::decode(s, payload));
    ByteSourceSet set;
    EXPECT_TRUE(set.init(payload.data(), payload.length()));
    return set.count();
}

void expectContainerRoundTrip(const Bytes &data, ContainerForm form, uint32_t directive, const std::string &what)
{
    Bytes container;
    ASSERT_TRUE(writeContainer(data.data(), data.size(), form, container)) << what;
    EXPECT_EQ(directiveOf(container), directive) << what;
    bool ok = false;
    EXPECT_TRUE(decoded(container, &ok) == data) << what;
    EXPECT_TRUE(ok) << what;

    TempDir dir;
    ASSERT_TRUE(writeFile(dir.path("c"), container));
    ASSERT_TRUE(decodeContainerFile(dir.path("c"), dir.path("out"))) << what;
    EXPECT_TRUE(readFile(dir.path("out")) == data) << what;
}

class WritersOverRealExecutables : public RealExecutableTest
{};

TEST_P(WritersOverRealExecutables, ContainersOfBothFormsDecodeToTheFile)
{
    expectContainerRoundTrip(m_v1.bytes, ContainerForm::PLAIN, PREPROCESS_NONE, "plain");
    expectContainerRoundTrip(m_v1.bytes, ContainerForm::DISASSEMBLED, PREPROCESS_DISASSEMBLE, "disassembled");
    // Two executables with data around them: one program each.
    const Bytes bundle = randomBytes(777, 1) + m_v1.bytes + bytesOf("between") + m_v2.bytes + randomBytes(99, 2);
    expectContainerRoundTrip(bundle, ContainerForm::DISASSEMBLED, PREPROCESS_DISASSEMBLE, "two executables");
    Bytes container;
    ASSERT_TRUE(writeContainer(bundle.data(), bundle.size(), ContainerForm::DISASSEMBLED, container));
    EXPECT_EQ(payloadStreams(container), 3u);
}

TEST_P(WritersOverRealExecutables, TheSmallestFormIsTheSmallerOfBothAndPlainOnATie)
{
    Bytes plain, disassembled, smallest;
    ASSERT_TRUE(writeContainer(m_v1.bytes.data(), m_v1.bytes.size(), ContainerForm::PLAIN, plain));
    ASSERT_TRUE(writeContainer(m_v1.bytes.data(), m_v1.bytes.size(), ContainerForm::DISASSEMBLED, disassembled));
    ContainerChoice choice;
    ASSERT_TRUE(writeContainer(m_v1.bytes.data(), m_v1.bytes.size(), ContainerForm::SMALLEST, smallest, {}, &choice));
    const bool plainKept = plain.size() <= disassembled.size();
    EXPECT_TRUE(smallest == (plainKept ? plain : disassembled));
    EXPECT_EQ(choice.directive, plainKept ? PREPROCESS_NONE : PREPROCESS_DISASSEMBLE);
    EXPECT_EQ(directiveOf(smallest), uint32_t(choice.directive));
    EXPECT_EQ(choice.otherFormSize, plainKept ? disassembled.size() : plain.size());
    expectContainerRoundTrip(m_v1.bytes, ContainerForm::SMALLEST, choice.directive, "smallest");
}

TEST(ContainerWriter, ALargeExecutableWhoseDisassembledFormClearlyWinsSkipsThePlainOne)
{
    // From 32 MiB on the plain form is only made at full strength when a
    // quick look at both forms says it may win. Code among zeros: the
    // programs make all of the difference, so only the disassembled form is
    // made, and it decodes to the input.
    Executable program;
    std::string why;
    if (!loadExecutable("elf64x64", 1, &program, &why))
        GTEST_SKIP() << why;
    const Bytes data = program.bytes + Bytes(size_t(32) << 20, 0) + program.bytes;
    Bytes container;
    ContainerChoice choice;
    ASSERT_TRUE(writeContainer(data.data(), data.size(), ContainerForm::SMALLEST, container, {}, &choice));
    bool ok = false;
    EXPECT_TRUE(decoded(container, &ok) == data);
    EXPECT_TRUE(ok);
    EXPECT_EQ(choice.directive, PREPROCESS_DISASSEMBLE);
    EXPECT_EQ(directiveOf(container), uint32_t(PREPROCESS_DISASSEMBLE));
    EXPECT_EQ(choice.otherFormSize, 0u);
}

int applyThroughFiles(const Bytes &old, const Bytes &patch, Bytes *result)
{
    TempDir dir;
    EXPECT_TRUE(writeFile(dir.path("old"), old));
    EXPECT_TRUE(writeFile(dir.path("patch"), patch));
    const int status = ApplyEnsemblePatch(dir.path("old"), dir.path("patch"), dir.path("new"));
    *result = readFile(dir.path("new"));
    return status;
}

// The element count of a patch (the first value of its payload's stream 0).
uint32_t elementCount(const Bytes &patch)
{
    ByteSource s(patch.data(), patch.size());
    EnsemblePatchHeader header;
    EXPECT_EQ(readEnsemblePatchHeader(&s, &header), STATUS_OK);
    ByteSink payload;
    EXPECT_TRUE(Lzma2Block::decode(s, payload));
    ByteSourceSet set;
    EXPECT_TRUE(set.init(payload.data(), payload.length()));
    uint32_t count = 0;
    EXPECT_TRUE(set.source(0).readVarint32(count));
    return count;
}

// The patch over the executables found has that many elements; the smallest
// patch has them or none, is no larger, and both apply exactly.
void expectPatchRoundTrip(const Bytes &old, const Bytes &newer, uint32_t elements, const std::string &what)
{
    Bytes overElements, smallest;
    ASSERT_TRUE(writeEnsemblePatch(old.data(), old.size(), newer.data(), newer.size(), overElements, ProgressCallback(),
                                   PatchChoice::Elements))
        << what;
    ASSERT_TRUE(writeEnsemblePatch(old.data(), old.size(), newer.data(), newer.size(), smallest)) << what;
    EXPECT_EQ(elementCount(overElements), elements) << what;
    const uint32_t chosen = elementCount(smallest);
    EXPECT_TRUE(chosen == elements || chosen == 0) << what;
    EXPECT_LE(smallest.size(), overElements.size()) << what;
    for (const Bytes *patch : {&overElements, &smallest}) {
        Bytes result;
        EXPECT_EQ(applyThroughFiles(old, *patch, &result), STATUS_OK) << what;
        EXPECT_TRUE(result == newer) << what;
    }
}

TEST_P(WritersOverRealExecutables, PatchesBetweenVersionsApplyExactly)
{
    expectPatchRoundTrip(m_v1.bytes, m_v2.bytes, 1, "v1 to v2");
    expectPatchRoundTrip(m_v2.bytes, m_v1.bytes, 1, "v2 to v1");
    expectPatchRoundTrip(m_v1.bytes, m_v1.bytes, 1, "identical");
    const Bytes bundle1 = randomBytes(500, 1) + m_v1.bytes + bytesOf("between") + m_v1.bytes;
    const Bytes bundle2 = randomBytes(500, 1) + m_v2.bytes + bytesOf("between!") + m_v2.bytes + bytesOf("end");
    expectPatchRoundTrip(bundle1, bundle2, 2, "two executables");
    expectPatchRoundTrip(m_v1.bytes, {}, 0, "to an empty file");
    expectPatchRoundTrip(m_v1.bytes, randomBytes(4000, 6), 0, "to data without executables");
}

TEST_P(WritersOverRealExecutables, DroppingTheMappedInputsWhileTheyAreIdleChangesNothing)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.path("old"), m_v1.bytes) && writeFile(dir.path("new"), m_v2.bytes));
    MappedFile older, newer;
    ASSERT_TRUE(older.open(dir.path("old")) && newer.open(dir.path("new")));
    int idle = 0;
    const InputsIdle release = [&] {
        ++idle;
        older.releasePages();
        newer.releasePages();
    };
    Bytes fromMemory, fromFiles;
    ASSERT_TRUE(writeEnsemblePatch(m_v1.bytes.data(), m_v1.bytes.size(), m_v2.bytes.data(), m_v2.bytes.size(),
                                   fromMemory, ProgressCallback(), PatchChoice::Elements));
    ASSERT_TRUE(writeEnsemblePatch(older.data(), older.length(), newer.data(), newer.length(), fromFiles,
                                   ProgressCallback(), PatchChoice::Elements, release));
    // Before the label matching, while the programs are written, and before
    // the element difference.
    EXPECT_GE(idle, 3);
    EXPECT_TRUE(fromFiles == fromMemory);
    EXPECT_TRUE(Bytes(older.data(), older.data() + older.length()) == m_v1.bytes);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, WritersOverRealExecutables, ::testing::ValuesIn(executableKinds()), kindName);

TEST(ContainerWriter, DataWithoutExecutablesAndEmptyFilesArePlain)
{
    expectContainerRoundTrip({}, ContainerForm::PLAIN, PREPROCESS_NONE, "empty");
    for (const ContainerForm form : {ContainerForm::DISASSEMBLED, ContainerForm::SMALLEST}) {
        expectContainerRoundTrip({}, form, PREPROCESS_NONE, "empty, disassembly asked for");
        expectContainerRoundTrip(randomBytes(50000, 7), form, PREPROCESS_NONE, "random data");
        expectContainerRoundTrip(bytesOf("MZ but nothing more"), form, PREPROCESS_NONE, "a false start");
    }
    // Without executables only one form is made.
    ContainerChoice choice;
    Bytes container;
    ASSERT_TRUE(writeContainer(bytesOf("text").data(), 4, ContainerForm::SMALLEST, container, {}, &choice));
    EXPECT_EQ(choice.otherFormSize, 0u);
}

TEST(EnsemblePatchWriter, FilesWithoutExecutables)
{
    const Bytes old = randomBytes(30000, 11);
    expectPatchRoundTrip(old, edited(old), 0, "edited data");
    expectPatchRoundTrip(old, old, 0, "identical");
    expectPatchRoundTrip(bytesOf("x"), bytesOf("y"), 0, "one byte");
    expectPatchRoundTrip(old, {}, 0, "to empty");
}

TEST(EnsemblePatchWriter, AnEmptyOldFileHasNoPatch)
{
    // The applier cannot map an empty old file (status 4), so no patch is made.
    Bytes patch = bytesOf("kept");
    const Bytes newer = randomBytes(100, 1);
    EXPECT_FALSE(writeEnsemblePatch(nullptr, 0, newer.data(), newer.size(), patch));
    EXPECT_TRUE(patch == bytesOf("kept"));
}

// ------------------------------------------------------- ELF unwind tables

// A 64-bit x86 ELF library whose functions (32 bytes each, own bytes and a
// call of themselves, so that their labels pair by content) have an unwind
// index and frame descriptions; the code starts with `grown` bytes more and
// function `dropped` is left out; the index lies at indexAt and the frames
// at framesAt. With code grown and the tables moved, every entry of the
// index changes: the search table is a sorted list of small numbers, where
// no run of bytes is long enough to place it by, and which agrees with
// itself a few entries off almost as much as with the entries of the same
// functions.
struct UnwindLibrary {
    Bytes file;
    std::vector<size_t> functions; // the function number of each index entry
};

constexpr uint32_t kIndexAt = 0x4000, kFramesAt = 0x6000, kFrameSize = 32, kFunctionCount = 200;

UnwindLibrary unwindLibrary(size_t grown, size_t dropped, uint32_t seed, uint32_t indexAt = kIndexAt,
                            uint32_t framesAt = kFramesAt)
{
    UnwindLibrary library;
    for (size_t f = 0; f < kFunctionCount; ++f) {
        if (f != dropped)
            library.functions.push_back(f);
    }
    const size_t count = library.functions.size();
    const uint32_t code = 0x1000, first = uint32_t(code + grown);
    Bytes text(grown, 0x90);
    for (size_t k = 0; k < count; ++k) {
        const uint32_t start = first + 32 * uint32_t(k);
        Bytes body = randomBytes(32, uint32_t(1000 + library.functions[k]));
        for (uint8_t &b : body)
            b = uint8_t(0x40 | (b & 0x3F));
        body[0] = 0x55;
        body[20] = 0xE8;
        synth::put32(&body, 21, start - (start + 25));
        body[31] = 0xC3;
        text.insert(text.end(), body.begin(), body.end());
    }
    Bytes index = {1, 0x1B, 0x03, 0x3B};
    index = index + synth::le32(framesAt - (indexAt + 4)) + synth::le32(uint32_t(count));
    Bytes frames;
    for (size_t k = 0; k < count; ++k) {
        const uint32_t frame = framesAt + kFrameSize * uint32_t(k), start = first + 32 * uint32_t(k);
        index = index + synth::le32(start - indexAt) + synth::le32(frame - indexAt);
        frames = frames + synth::le32(kFrameSize - 4) + synth::le32(frame + 4 - framesAt) +
                 synth::le32(start - (frame + 8)) + synth::le32(32) + Bytes(kFrameSize - 16, 0);
    }
    synth::ElfPlan plan;
    plan.is64 = true;
    plan.machine = 62;
    plan.sections.push_back({1, code, text, 0, 0, ".text"});
    // Data before the index that changed altogether, so that no run carries
    // on into the index.
    plan.sections.push_back({1, 0x3000, randomBytes(0x1000, seed), 0, 0, ".rodata"});
    plan.sections.push_back({1, indexAt, index, 0, 0, ".eh_frame_hdr"});
    plan.sections.push_back({1, framesAt, frames, 0, 0, ".eh_frame"});
    library.file = synth::makeElf(plan);
    return library;
}

TEST(EnsemblePatchWriter, AMovedUnwindIndexIsCopiedEntryByEntryFromTheOldOne)
{
    const UnwindLibrary older = unwindLibrary(0, SIZE_MAX, 1),
                        newer = unwindLibrary(0x30, 77, 2, kIndexAt + 0x20, kFramesAt + 0x40);
    UnwindIndex oldIndex, newIndex;
    ASSERT_TRUE(readUnwindIndex(older.file.data(), older.file.size(), &oldIndex));
    ASSERT_TRUE(readUnwindIndex(newer.file.data(), newer.file.size(), &newIndex));
    ASSERT_EQ(newIndex.count, kFunctionCount - 1);

    ByteSink olderPrograms, newerPrograms, search;
    GrowableArray<ExecutableElement> elements;
    ASSERT_TRUE(writeElementPrograms(older.file.data(), older.file.size(), newer.file.data(), newer.file.size(),
                                     &olderPrograms, &newerPrograms, &search, &elements));
    GrowableArray<MatchedRun> runs;
    ASSERT_TRUE(findElementRuns(olderPrograms, newerPrograms, search, &runs));
    // Where each table lies among the programs' plain bytes.
    const auto find = [](const ByteSink &in, const uint8_t *bytes, size_t length) {
        const uint8_t *at = std::search(in.data(), in.data() + in.length(), bytes, bytes + length);
        return at == in.data() + in.length() ? SIZE_MAX : size_t(at - in.data());
    };
    const size_t oldAt = find(olderPrograms, older.file.data() + oldIndex.tableOffset, 8 * oldIndex.count);
    const size_t newAt = find(newerPrograms, newer.file.data() + newIndex.tableOffset, 8 * newIndex.count);
    ASSERT_NE(oldAt, SIZE_MAX);
    ASSERT_NE(newAt, SIZE_MAX);
    // Every entry is copied from the old entry of the same function (where
    // one run gives way to the next, an entry's last bytes may go with the
    // next run).
    for (size_t k = 0; k < newIndex.count; ++k) {
        const size_t at = newAt + 8 * k;
        const MatchedRun *run = nullptr;
        for (const MatchedRun &r : runs) {
            if (r.newStart <= at && at < size_t(r.newStart) + r.length)
                run = &r;
        }
        ASSERT_NE(run, nullptr) << "entry " << k;
        EXPECT_EQ(run->oldStart + (at - run->newStart), oldAt + 8 * newer.functions[k]) << "entry " << k;
    }
    expectPatchRoundTrip(older.file, newer.file, 1, "moved unwind index");
    expectPatchRoundTrip(newer.file, older.file, 1, "moved unwind index, backwards");
}

TEST(ElfTables, TheUnwindIndexIsReadOnlyInItsUsualEncoding)
{
    const Bytes file = unwindLibrary(0, SIZE_MAX, 1).file;
    UnwindIndex index;
    ASSERT_TRUE(readUnwindIndex(file.data(), file.size(), &index));
    EXPECT_EQ(index.address, kIndexAt);
    EXPECT_EQ(index.tableOffset, kIndexAt + 12u);
    EXPECT_EQ(index.count, kFunctionCount);
    EXPECT_EQ(index.frameOffset, kFramesAt);
    EXPECT_EQ(index.frameSize, kFrameSize * kFunctionCount);

    struct Case {
        const char *what;
        size_t at;
        uint32_t value;
    };
    const Case cases[] = {
        {"another version", kIndexAt, 2},
        {"a table of other values", kIndexAt + 3, 0x1B},
        {"more entries than the section holds", kIndexAt + 8, kFunctionCount + 1},
        {"no section of that name", 0, 0},
    };
    for (const Case &c : cases) {
        Bytes damaged = file;
        if (c.at == 0) {
            // The index's name in the name table no longer matches.
            const char name[] = ".eh_frame_hdr";
            const auto at = std::search(damaged.begin(), damaged.end(), name, name + sizeof name);
            ASSERT_NE(at, damaged.end());
            at[1] = 'X';
        } else if (c.at == kIndexAt || c.at == kIndexAt + 3) {
            damaged[c.at] = uint8_t(c.value);
        } else {
            synth::put32(&damaged, c.at, c.value);
        }
        EXPECT_FALSE(readUnwindIndex(damaged.data(), damaged.size(), &index)) << c.what;
    }
    EXPECT_FALSE(readUnwindIndex(file.data(), 63, &index)) << "a cut header";
}

} // namespace
