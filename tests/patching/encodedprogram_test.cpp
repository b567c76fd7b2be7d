/*
 * Tests the encoded-program format at three levels: the exact bytes writeEncodedProgram puts into
 * each stream, the malformed stream sets readEncodedProgram rejects, and what assembleProgram
 * emits from a program's ops. RawProgram and putStreams lay the arrays out by hand, in the same
 * stream order the writer uses, so tests can build programs the writer would never produce.
 * readRaw carries such a program through serialisation and parsing, and assembleRaw then assembles
 * it into a fresh sink. Expected output is built with le32 and operator+ and compared byte for
 * byte, including relocation tables and the order of the relocation list.
 */
#include "bytes.h"
#include "encodedprogram.h"
#include "patchstatus.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vm3patching;

// Allocation failure is a result here: let the sanitizer's allocator return
// null for impossible sizes instead of aborting.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

using Words = std::vector<uint32_t>;

// Copies the array into a std::vector so gtest can compare and print it.
Words toVector(const GrowableArray<uint32_t> &a)
{
    return Words(a.begin(), a.end());
}

Bytes sinkBytes(const ByteSink &sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

// The program's arrays as they travel, written here independently of the
// program's writer so that malformed programs can be made too.
struct RawProgram {
    uint32_t imageBase = 0;
    // rel32Ix supplies the label index for REL32 ops and for ARM branch ops alike, in op order;
    // the writer test stores 0 for its REL32 and 1 for its ARM op in this one array.
    Words abs32Rvas, rel32Rvas, ops, origins, copyCounts;
    Bytes copyBytes;
    Words abs32Ix, rel32Ix;
};

// Writes a varint count, then each value as a varint. With delta set, each value is stored as its
// difference from the previous one in unsigned 32-bit arithmetic, so a smaller value wraps: 0x200
// then 0x100 stores 0x200 and 0xFFFFFF00. A failed ASSERT here returns only from this helper, not
// from the calling test.
void putArray(ByteSink &sink, const Words &words, bool delta = false)
{
    ASSERT_TRUE(sink.appendVarint32(static_cast<uint32_t>(words.size())));
    uint32_t previous = 0;
    for (uint32_t w : words) {
        ASSERT_TRUE(sink.appendVarint32(delta ? w - previous : w));
        previous = w;
    }
}

// Stream 0 holds the image base and then the origins, 1 the ops, 2 the copy bytes as a count and
// raw bytes, 3 and 4 the abs32 and rel32 indexes, 5 and 6 the delta-coded label tables, and 7 the
// copy counts. Streams 8 and 9 stay empty, and the reader insists that stream 8 is empty.
void putStreams(const RawProgram &raw, ByteSinkSet *set)
{
    ASSERT_TRUE(set->sink(0).appendVarint32(raw.imageBase));
    putArray(set->sink(0), raw.origins);
    putArray(set->sink(1), raw.ops);
    ASSERT_TRUE(set->sink(2).appendVarint32(static_cast<uint32_t>(raw.copyBytes.size())));
    ASSERT_TRUE(set->sink(2).append(raw.copyBytes.data(), raw.copyBytes.size()));
    putArray(set->sink(3), raw.abs32Ix);
    putArray(set->sink(4), raw.rel32Ix);
    putArray(set->sink(5), raw.abs32Rvas, true);
    putArray(set->sink(6), raw.rel32Rvas, true);
    putArray(set->sink(7), raw.copyCounts);
}

// Serialises a sink set and parses it again, as a program travels.
struct ParsedSet {
    // blob is declared before sources, so it is already constructed here. EXPECT is used because
    // gtest's fatal assertions cannot be used in a constructor; a failed step shows up as a failed
    // read later.
    explicit ParsedSet(ByteSinkSet &set)
    {
        EXPECT_TRUE(set.copyTo(blob));
        EXPECT_TRUE(sources.init(blob.data(), blob.length()));
    }
    ByteSink blob;
    ByteSourceSet sources;
};

// Returns the reader's status; on success *program holds the parsed program.
int readRaw(const RawProgram &raw, std::unique_ptr<EncodedProgram> *program)
{
    ByteSinkSet set;
    putStreams(raw, &set);
    ParsedSet parsed(set);
    return readEncodedProgram(&parsed.sources, program);
}

// Reads the raw program and assembles it into a fresh sink.
int assembleRaw(const RawProgram &raw, Bytes *out, Words *relocations = nullptr)
{
    std::unique_ptr<EncodedProgram> program;
    const int status = readRaw(raw, &program);
    EXPECT_EQ(status, STATUS_OK);
    // A read failure is returned as it is and *out is left untouched, so callers can tell a
    // reading failure from an assembly failure.
    if (status != STATUS_OK)
        return status;
    ByteSink sink;
    const int assembled = assembleProgram(program.get(), &sink);
    *out = sinkBytes(sink);
    // The list is read after assembly, which fills it with the addresses where abs32 values were
    // written, in the order the relocation tables use.
    if (relocations)
        *relocations = toVector(program->abs32Relocations());
    return assembled;
}

// Little-endian 32-bit words, the form in which the assembler writes abs32 and rel32 values and
// table fields.
Bytes le32(std::initializer_list<uint32_t> values)
{
    Bytes out;
    for (uint32_t v : values) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return out;
}

// Concatenation; a is taken by value, so the result is built in that copy.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(EncodedProgramWriting, StreamLayoutIsExact)
{
    EncodedProgram program;
    program.setImageBase(0x1234567890ull); // only the low 32 bits travel
    ASSERT_TRUE(program.defineAbs32Label(0, 0xFFFFFFF0));
    ASSERT_TRUE(program.defineAbs32Label(1, 0x10)); // wraps: delta 0x20
    ASSERT_TRUE(program.defineRel32Label(0, 0x200));
    ASSERT_TRUE(program.defineRel32Label(1, 0x100)); // delta 0xFFFFFF00
    program.endLabels();
    const uint8_t code[] = {0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(program.addOrigin(0x1000));
    ASSERT_TRUE(program.addCopy(3, code));
    ASSERT_TRUE(program.addAbs32(1));
    ASSERT_TRUE(program.addRel32(0));
    // An ARM branch travels as its own op value in the ops stream, while its label index 1 goes
    // into the rel32 index stream after the REL32 op's 0.
    ASSERT_TRUE(program.addRel32Arm(0x30EA, 1));
    ASSERT_TRUE(program.addOrigin(0x80));
    ASSERT_TRUE(program.addPeRelocs());

    ByteSinkSet set;
    ASSERT_EQ(writeEncodedProgram(program, &set), STATUS_OK);
    // The low 32 bits 0x34567890 as a varint are 0x90 0xF1 0xD9 0xA2 0x03, followed by the origin
    // count 2 and the origins 0x1000 (0x80 0x20) and 0x80 (0x80 0x01).
    EXPECT_EQ(sinkBytes(set.sink(0)), (Bytes{0x90, 0xF1, 0xD9, 0xA2, 0x03, 2, 0x80, 0x20, 0x80, 0x01}));
    // Op 0x30EA needs two varint bytes, 0xEA 0x61; every other op here fits in one.
    EXPECT_EQ(sinkBytes(set.sink(1)),
              (Bytes{7, OP_ORIGIN, OP_COPY, OP_ABS32, OP_REL32, 0xEA, 0x61, OP_ORIGIN, OP_PE_RELOCS}));
    EXPECT_EQ(sinkBytes(set.sink(2)), (Bytes{3, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(sinkBytes(set.sink(3)), (Bytes{1, 1}));
    EXPECT_EQ(sinkBytes(set.sink(4)), (Bytes{2, 0, 1}));
    EXPECT_EQ(sinkBytes(set.sink(5)), (Bytes{2, 0xF0, 0xFF, 0xFF, 0xFF, 0x0F, 0x20}));
    // 0x200 is encoded as 0x80 0x04; the wrapped delta 0xFFFFFF00 takes five bytes.
    EXPECT_EQ(sinkBytes(set.sink(6)), (Bytes{2, 0x80, 0x04, 0x80, 0xFE, 0xFF, 0xFF, 0x0F}));
    EXPECT_EQ(sinkBytes(set.sink(7)), (Bytes{1, 3}));
    EXPECT_TRUE(set.sink(8).empty());
    EXPECT_TRUE(set.sink(9).empty());

    // Read back: the same arrays, the image base cut to 32 bits.
    ParsedSet parsed(set);
    std::unique_ptr<EncodedProgram> read;
    ASSERT_EQ(readEncodedProgram(&parsed.sources, &read), STATUS_OK);
    EXPECT_EQ(read->imageBase(), 0x34567890u);
    EXPECT_EQ(toVector(read->abs32Rvas()), toVector(program.abs32Rvas()));
    EXPECT_EQ(toVector(read->rel32Rvas()), toVector(program.rel32Rvas()));
    EXPECT_EQ(toVector(read->ops()), toVector(program.ops()));
    EXPECT_EQ(toVector(read->origins()), toVector(program.origins()));
    EXPECT_EQ(toVector(read->copyCounts()), toVector(program.copyCounts()));
    EXPECT_EQ(Bytes(read->copyBytes().begin(), read->copyBytes().end()), Bytes(code, code + 3));
    EXPECT_EQ(toVector(read->abs32Ix()), toVector(program.abs32Ix()));
    EXPECT_EQ(toVector(read->rel32Ix()), toVector(program.rel32Ix()));
    // Reading consumed every stream.
    EXPECT_TRUE(parsed.sources.empty());
}

TEST(EncodedProgramWriting, FailedSinkGivesStreamError)
{
    EncodedProgram program;
    ASSERT_TRUE(program.addOrigin(1));
    ByteSinkSet set;
    // A reservation no allocator grants puts stream 3 into its failed state.
    EXPECT_FALSE(set.sink(3).reserve(SIZE_MAX / 2));
    // Only one sink has failed, yet the write as a whole reports STATUS_STREAM_ERROR.
    EXPECT_EQ(writeEncodedProgram(program, &set), STATUS_STREAM_ERROR);
    // The other streams were still written.
    EXPECT_EQ(sinkBytes(set.sink(1)), (Bytes{1, OP_ORIGIN}));
    EXPECT_EQ(sinkBytes(set.sink(4)), (Bytes{0}));
}

TEST(EncodedProgramReading, RejectsMalformedSets)
{
    RawProgram valid;
    // The smallest readable program used here: one COPY1 op that consumes the single copy byte.
    valid.ops = {OP_COPY1};
    valid.copyBytes = {7};
    std::unique_ptr<EncodedProgram> program;
    ASSERT_EQ(readRaw(valid, &program), STATUS_OK);

    struct Case {
        const char *name;
        void (*spoil)(ByteSinkSet &);
    };
    // Each spoiler damages one part of an otherwise valid set: data in stream 8, a trailing byte
    // in any of streams 0 to 7, a stream missing its leading varint, a count larger than the data
    // behind it, or a varint longer than five bytes.
    const Case cases[] = {
        {"byte in stream 8", [](ByteSinkSet &s) { s.sink(8).appendByte(0); }},
        {"spare byte in stream 0", [](ByteSinkSet &s) { s.sink(0).appendByte(0); }},
        {"spare byte in stream 1", [](ByteSinkSet &s) { s.sink(1).appendByte(0); }},
        {"spare byte in stream 2", [](ByteSinkSet &s) { s.sink(2).appendByte(0); }},
        {"spare byte in stream 3", [](ByteSinkSet &s) { s.sink(3).appendByte(0); }},
        {"spare byte in stream 4", [](ByteSinkSet &s) { s.sink(4).appendByte(0); }},
        {"spare byte in stream 5", [](ByteSinkSet &s) { s.sink(5).appendByte(0); }},
        {"spare byte in stream 6", [](ByteSinkSet &s) { s.sink(6).appendByte(0); }},
        {"spare byte in stream 7", [](ByteSinkSet &s) { s.sink(7).appendByte(0); }},
        {"empty stream 0", [](ByteSinkSet &s) { s.sink(0).release(); }},
        {"empty stream 5", [](ByteSinkSet &s) { s.sink(5).release(); }},
        {"ops count beyond data",
         [](ByteSinkSet &s) {
             s.sink(1).release();
             s.sink(1).appendVarint32(2);
             s.sink(1).appendByte(OP_COPY1);
         }},
        {"copy bytes count beyond data",
         [](ByteSinkSet &s) {
             s.sink(2).release();
             s.sink(2).appendVarint32(0xFFFFFFFF);
             s.sink(2).appendByte(7);
         }},
        {"huge table count",
         [](ByteSinkSet &s) {
             s.sink(6).release();
             // The count claims 0x7FFFFFFF entries, but no entries follow it.
             s.sink(6).appendVarint32(0x7FFFFFFF);
         }},
        {"over-long varint",
         [](ByteSinkSet &s) {
             s.sink(7).release();
             const uint8_t bad[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
             s.sink(7).append(bad, sizeof bad);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ByteSinkSet set;
        putStreams(valid, &set);
        c.spoil(set);
        ParsedSet parsed(set);
        // The output is seeded with a program, so the null check below shows that a failed read
        // resets it.
        program.reset(new EncodedProgram);
        EXPECT_EQ(readEncodedProgram(&parsed.sources, &program), STATUS_PROGRAM_UNREADABLE);
        EXPECT_EQ(program, nullptr);
    }

    // The tenth stream is not examined.
    ByteSinkSet set;
    putStreams(valid, &set);
    set.sink(9).appendByte(1);
    ParsedSet parsed(set);
    EXPECT_EQ(readEncodedProgram(&parsed.sources, &program), STATUS_OK);
}

TEST(EncodedProgramReading, NeedsNineStreams)
{
    // A blob of 8 empty streams, then one of 9 streams holding an empty program.
    const uint8_t eight[] = {0xEA, 0x9A, 0xCA, 0x09, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    ByteSourceSet sources;
    ASSERT_TRUE(sources.init(eight, sizeof eight));
    std::unique_ptr<EncodedProgram> program;
    EXPECT_EQ(readEncodedProgram(&sources, &program), STATUS_PROGRAM_UNREADABLE);

    // The stream lengths are 2, then 1 for each of streams 1 to 7, then 0 for stream 8. Stream 0
    // holds image base 0 and an origin count of 0, and streams 1 to 7 each hold a zero count.
    const uint8_t nine[] = {0xEA, 0x9A, 0xCA,          0x09, 9, 2, 1, 1, 1, 1, 1, 1,
                            1,    0,    /*streams*/ 0, 0,    0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(sources.init(nine, sizeof nine));
    ASSERT_EQ(readEncodedProgram(&sources, &program), STATUS_OK);
    ByteSink sink;
    EXPECT_EQ(assembleProgram(program.get(), &sink), STATUS_OK);
    // An empty program assembles to nothing.
    EXPECT_EQ(sink.length(), 0u);
}

TEST(EncodedProgramAssembly, WritesCopiesReferencesAndBranches)
{
    RawProgram raw;
    raw.imageBase = 0x00400000;
    raw.abs32Rvas = {0x1500, 0xFFF00000};
    raw.rel32Rvas = {0x1000, 0x8048, 0x8000};
    // Each op takes its operands in order from its own array: ORIGIN the next origin, COPY the
    // next copy count and that many copy bytes, COPY1 one copy byte, ABS32 the next abs32 index,
    // and REL32 and the ARM ops the next rel32 index.
    raw.ops = {OP_ORIGIN, OP_COPY, OP_ABS32, OP_REL32, OP_COPY1, OP_ABS32, OP_ORIGIN, 0x30EB, 0x000210D0, OP_REL32};
    raw.origins = {0x1000, 0x8000};
    raw.copyCounts = {2};
    raw.copyBytes = {0x11, 0x22, 0x33};
    raw.abs32Ix = {0, 1};
    raw.rel32Ix = {0, 1, 2, 0};

    Bytes out;
    Words relocations;
    ASSERT_EQ(assembleRaw(raw, &out, &relocations), STATUS_OK);
    // Trace: 0x11 0x22 at 0x1000 put the abs32 at 0x1002, with value label 0x1500 plus base. The
    // rel32 at 0x1006 holds target minus its address minus 4. 0x33 lands at 0x100A, so the second
    // abs32 goes at 0x100B, and its sum wraps to 0x00300000. After origin 0x8000 come 4 bytes,
    // then 2 bytes, and the last rel32 sits at 0x8006.
    const Bytes expected = Bytes{0x11, 0x22} + le32({0x401500, 0x1000u - 4 - 0x1006}) + Bytes{0x33} +
                           le32({0xFFF00000u + 0x400000u})
                           // BL at 0x8000 to 0x8048; then a Thumb BEQ at 0x8004 back to 0x8000.
                           + le32({0xEB000010}) + Bytes{0xFC, 0xD0} + le32({0x1000u - 4 - 0x8006});
    EXPECT_EQ(out, expected);
    // Relocations are the addresses where abs32 values were written, not the values themselves.
    EXPECT_EQ(relocations, (Words{0x1002, 0x100B}));

    // Output goes after what the sink already holds.
    std::unique_ptr<EncodedProgram> program;
    ASSERT_EQ(readRaw(raw, &program), STATUS_OK);
    ByteSink sink;
    ASSERT_TRUE(sink.append("ab", 2));
    ASSERT_EQ(assembleProgram(program.get(), &sink), STATUS_OK);
    EXPECT_EQ(sinkBytes(sink), (Bytes{'a', 'b'} + expected));
}

TEST(EncodedProgramAssembly, RejectsBrokenPrograms)
{
    struct Case {
        const char *name;
        RawProgram raw;
    };
    RawProgram base;
    // Each case starts from an empty program and changes only the arrays its name concerns.
    auto with = [&](auto change) {
        RawProgram r = base;
        change(r);
        return r;
    };
    // Every array except the origins must be consumed exactly: leftover copy bytes, counts or
    // indexes fail just as running out does. Indexes must lie inside their label table, a second
    // PE-style or ELF-style table op fails, and unknown op values fail.
    const Case cases[] = {
        {"unused copy byte", with([](RawProgram &r) {
             r.ops = {OP_COPY1};
             r.copyBytes = {1, 2};
         })},
        {"unused copy count", with([](RawProgram &r) { r.copyCounts = {0}; })},
        {"unused abs32 index", with([](RawProgram &r) {
             r.abs32Rvas = {1};
             r.abs32Ix = {0};
         })},
        {"unused rel32 index", with([](RawProgram &r) {
             r.rel32Rvas = {1};
             r.rel32Ix = {0};
         })},
        {"origins exhausted", with([](RawProgram &r) { r.ops = {OP_ORIGIN}; })},
        {"copy counts exhausted", with([](RawProgram &r) { r.ops = {OP_COPY}; })},
        {"copy bytes exhausted", with([](RawProgram &r) {
             r.ops = {OP_COPY};
             r.copyCounts = {3};
             r.copyBytes = {1, 2};
         })},
        {"copy1 without byte", with([](RawProgram &r) { r.ops = {OP_COPY1}; })},
        {"abs32 index beyond table", with([](RawProgram &r) {
             r.ops = {OP_ABS32};
             r.abs32Rvas = {1};
             r.abs32Ix = {1};
         })},
        {"rel32 index beyond table", with([](RawProgram &r) {
             r.ops = {OP_REL32};
             // The rel32 table is empty, so index 0 already lies beyond it.
             r.rel32Ix = {0};
         })},
        {"arm index beyond table", with([](RawProgram &r) {
             r.ops = {0x30EA};
             r.rel32Rvas = {4};
             // An ARM op takes its index from the rel32 table, which has one entry, so index 1 is
             // out of range.
             r.rel32Ix = {1};
         })},
        {"abs32 indexes exhausted", with([](RawProgram &r) {
             r.ops = {OP_ABS32};
             r.abs32Rvas = {1};
         })},
        {"two PE tables", with([](RawProgram &r) {
             r.ops = {OP_PE_RELOCS, OP_PE_RELOCS};
         })},
        {"PE and PE64 tables", with([](RawProgram &r) {
             r.ops = {OP_PE64_RELOCS, OP_PE_RELOCS};
         })},
        {"two ELF tables", with([](RawProgram &r) {
             r.ops = {OP_ELF_RELOCS, OP_ELF_ARM_RELOCS};
         })},
        {"op 9", with([](RawProgram &r) { r.ops = {9}; })},
        {"op 0x0FFF", with([](RawProgram &r) {
             // The label tables are filled, so only the op value itself can be at fault.
             r.ops = {0x0FFF};
             r.rel32Rvas = {0};
             r.rel32Ix = {0};
         })},
        {"op 0x6000", with([](RawProgram &r) {
             r.ops = {0x6000};
             r.rel32Rvas = {0};
             r.rel32Ix = {0};
         })},
        // Above 8 only the low 16 bits count: this is not a copy.
        {"op 0x10001", with([](RawProgram &r) {
             r.ops = {0x10001};
             r.copyCounts = {0};
         })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_EQ(assembleRaw(c.raw, &out), STATUS_ASSEMBLY_FAILED);
    }

    // An unused origin is allowed and still assembles to nothing.
    RawProgram unusedOrigin;
    unusedOrigin.origins = {0x1000};
    Bytes out;
    EXPECT_EQ(assembleRaw(unusedOrigin, &out), STATUS_OK);
    EXPECT_TRUE(out.empty());
}

TEST(EncodedProgramAssembly, PeTableInPageBlocks)
{
    RawProgram raw;
    raw.imageBase = 0x10000;
    raw.abs32Rvas = {0x5000};
    // The abs32 values land at 0x1000, 0x1004 and 0x2008, each 0x5000 plus the image base 0x10000.
    raw.ops = {OP_ORIGIN, OP_ABS32, OP_ABS32, OP_ORIGIN, OP_ABS32, OP_PE_RELOCS, OP_COPY1};
    raw.origins = {0x1000, 0x2008};
    raw.abs32Ix = {0, 0, 0};
    raw.copyBytes = {0xCC};
    Bytes out;
    ASSERT_EQ(assembleRaw(raw, &out), STATUS_OK);
    // There is one block per page: the page address, a block size of 8 plus 2 per entry, then
    // entries with type 3 in the top four bits and the page offset below. The 0x2000 block gets a
    // zero entry to reach an even count, so its size is still 12.
    const Bytes table = le32({0x1000, 12}) + Bytes{0x00, 0x30, 0x04, 0x30} + le32({0x2000, 12}) +
                        Bytes{0x08, 0x30, 0x00, 0x00};
    // The table is written where its op stands, after the three values and before the COPY1 byte.
    EXPECT_EQ(out, le32({0x15000, 0x15000, 0x15000}) + table + Bytes{0xCC});

    // The 64-bit op writes entry type 10.
    raw.ops[5] = OP_PE64_RELOCS;
    ASSERT_EQ(assembleRaw(raw, &out), STATUS_OK);
    const Bytes table64 = le32({0x1000, 12}) + Bytes{0x00, 0xA0, 0x04, 0xA0} + le32({0x2000, 12}) +
                          Bytes{0x08, 0xA0, 0x00, 0x00};
    EXPECT_EQ(out, le32({0x15000, 0x15000, 0x15000}) + table64 + Bytes{0xCC});
}

// Exact PE block layouts for relocations placed by origins: page 0 is a page
// like any other, a page that comes back after another starts a new block,
// and a page holding more than 4096 entries still forms one block.
TEST(EncodedProgramAssembly, PeBlocksOfUnusualPages)
{
    // Little-endian 16-bit block entries.
    auto entries = [](std::initializer_list<uint16_t> values) {
        Bytes out;
        for (uint16_t v : values) {
            out.push_back(static_cast<uint8_t>(v));
            out.push_back(static_cast<uint8_t>(v >> 8));
        }
        return out;
    };
    struct Case {
        const char *name;
        Words addresses; // in the order the abs32 values are written
        Bytes table;
    };
    // Blocks follow the order of the relocations, with only the last one left unsorted, and pages
    // are not merged: 0x1000, 0x2000, 0x1008 gives page 0x1000 two blocks, and 0x1004, 0x0008 puts
    // page 0 second.
    const Case cases[] = {
        {"page 0 only", {0x10, 0x20, 0x30}, le32({0, 16}) + entries({0x3010, 0x3020, 0x3030, 0})},
        {"page 0 after another page",
         {0x1004, 0x0008},
         le32({0x1000, 12}) + entries({0x3004, 0}) + le32({0, 12}) + entries({0x3008, 0})},
        {"page 0 before another page",
         {0x0FFC, 0x1000},
         le32({0, 12}) + entries({0x3FFC, 0}) + le32({0x1000, 12}) + entries({0x3000, 0})},
        {"page revisited",
         {0x1000, 0x2000, 0x1008},
         le32({0x1000, 12}) + entries({0x3000, 0}) + le32({0x2000, 12}) + entries({0x3000, 0}) + le32({0x1000, 12}) +
             entries({0x3008, 0})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawProgram raw;
        // One label is enough; the value written has no effect on the table.
        raw.abs32Rvas = {0};
        raw.ops = {OP_PE_RELOCS};
        // Each address gets its own origin, so its abs32 lands exactly there, and every one comes
        // after the table op.
        for (uint32_t address : c.addresses) {
            raw.ops.push_back(OP_ORIGIN);
            raw.ops.push_back(OP_ABS32);
            raw.origins.push_back(address);
            raw.abs32Ix.push_back(0);
        }
        Bytes out;
        ASSERT_EQ(assembleRaw(raw, &out), STATUS_OK);
        ASSERT_GE(out.size(), c.table.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.table.size()), c.table);
        // The table is followed only by the four-byte abs32 values.
        EXPECT_EQ(out.size(), c.table.size() + 4 * c.addresses.size());
    }

    // 4097 entries in page 0x5000 (origins revisit the page): one block of
    // 4098 entries after padding, size 8 + 2 * 4098.
    RawProgram crowded;
    crowded.abs32Rvas = {0};
    crowded.ops = {OP_PE_RELOCS};
    Bytes expected = le32({0x5000, 8 + 2 * 4098});
    for (uint32_t i = 0; i < 4097; ++i) {
        // Ascending, each address written five times.
        const uint32_t address = 0x5000 + (i / 5) * 4;
        crowded.ops.push_back(OP_ORIGIN);
        crowded.ops.push_back(OP_ABS32);
        crowded.origins.push_back(address);
        crowded.abs32Ix.push_back(0);
        const Bytes entry = entries({static_cast<uint16_t>(0x3000 | (address & 0xFFF))});
        expected.insert(expected.end(), entry.begin(), entry.end());
    }
    // 4097 is odd, so one zero entry pads the block.
    expected = expected + entries({0});
    Bytes out;
    ASSERT_EQ(assembleRaw(crowded, &out), STATUS_OK);
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected);
    EXPECT_EQ(out.size(), expected.size() + 4 * 4097);
}

TEST(EncodedProgramAssembly, TableCoversReferencesWrittenAfterIt)
{
    // The table op comes first; references after it still land in it, and
    // all later output follows the table.
    RawProgram raw;
    raw.abs32Rvas = {0x77};
    raw.ops = {OP_COPY1, OP_PE_RELOCS, OP_ORIGIN, OP_ABS32, OP_ORIGIN, OP_ABS32};
    raw.origins = {0x3FFC, 0x3004};
    raw.abs32Ix = {0, 0};
    raw.copyBytes = {0xEE};
    Bytes out;
    ASSERT_EQ(assembleRaw(raw, &out), STATUS_OK);
    // Relocations 0x3FFC, 0x3004: the last one keeps its place, so both are
    // in page 0x3000, one block of two entries.
    EXPECT_EQ(out, (Bytes{0xEE} + le32({0x3000, 12}) + Bytes{0xFC, 0x3F, 0x04, 0x30} + le32({0x77, 0x77})));
}

TEST(EncodedProgramAssembly, SortLeavesTheLastEntryInPlace)
{
    RawProgram raw;
    raw.abs32Rvas = {0xAB};
    raw.ops = {OP_ELF_RELOCS, OP_ORIGIN, OP_ABS32, OP_ORIGIN, OP_ABS32, OP_ORIGIN, OP_ABS32};
    raw.origins = {0x3000, 0x1000, 0x2000};
    raw.abs32Ix = {0, 0, 0};
    Bytes out;
    Words relocations;
    ASSERT_EQ(assembleRaw(raw, &out, &relocations), STATUS_OK);
    // The first two relocations are sorted, so 0x3000 and 0x1000 swap, while the last one, 0x2000,
    // stays last; the relocation list shows this order.
    EXPECT_EQ(relocations, (Words{0x1000, 0x3000, 0x2000}));
    // ELF entries are pairs of address and type, here 8 and 23 for the ARM op. With no PE table
    // pending, the ELF table is written at its op, before the values.
    EXPECT_EQ(out, le32({0x1000, 8, 0x3000, 8, 0x2000, 8, 0xAB, 0xAB, 0xAB}));

    raw.ops[0] = OP_ELF_ARM_RELOCS;
    ASSERT_EQ(assembleRaw(raw, &out), STATUS_OK);
    EXPECT_EQ(out, le32({0x1000, 23, 0x3000, 23, 0x2000, 23, 0xAB, 0xAB, 0xAB}));

    // The same order decides the PE blocks: page 0x3000 comes between the
    // pages 0x1000 and 0x2000.
    raw.ops[0] = OP_PE_RELOCS;
    ASSERT_EQ(assembleRaw(raw, &out), STATUS_OK);
    const Bytes pe = le32({0x1000, 12}) + Bytes{0x00, 0x30, 0, 0} + le32({0x3000, 12}) + Bytes{0x00, 0x30, 0, 0} +
                     le32({0x2000, 12}) + Bytes{0x00, 0x30, 0, 0};
    EXPECT_EQ(out, pe + le32({0xAB, 0xAB, 0xAB}));
}

TEST(EncodedProgramAssembly, PeAndElfTablesTogether)
{
    // Both tables pending: the PE table at its op, everything after it, then
    // the ELF table at the very end.
    RawProgram raw;
    raw.abs32Rvas = {0x5};
    raw.ops = {OP_COPY1, OP_PE_RELOCS, OP_COPY1, OP_ELF_RELOCS, OP_COPY1, OP_ORIGIN, OP_ABS32};
    raw.origins = {0x1000};
    raw.abs32Ix = {0};
    raw.copyBytes = {0xA1, 0xA2, 0xA3};
    Bytes out;
    ASSERT_EQ(assembleRaw(raw, &out), STATUS_OK);
    // The output is 0xA1, the PE block, then 0xA2 and 0xA3, one on each side of the ELF op, then
    // the abs32 value, and the ELF pair after everything.
    EXPECT_EQ(out, (Bytes{0xA1} + le32({0x1000, 12}) + Bytes{0x00, 0x30, 0, 0} + Bytes{0xA2, 0xA3} + le32({0x5}) +
                    le32({0x1000, 8})));
}

TEST(EncodedProgramAssembly, EmptyTablesWriteNothing)
{
    for (uint32_t op : {OP_PE_RELOCS, OP_PE64_RELOCS, OP_ELF_RELOCS, OP_ELF_ARM_RELOCS}) {
        RawProgram raw;
        // With no abs32 references there are no relocations, and neither a block header nor an ELF
        // pair is emitted.
        raw.ops = {OP_COPY1, op, OP_COPY1};
        raw.copyBytes = {1, 2};
        Bytes out;
        ASSERT_EQ(assembleRaw(raw, &out), STATUS_OK);
        EXPECT_EQ(out, (Bytes{1, 2}));
    }
}

TEST(EncodedProgramAssembly, AddressesAndValuesWrapAt32Bits)
{
    RawProgram raw;
    raw.imageBase = 0x80000000;
    // Base plus label, 0x80000000 + 0x90000000, wraps to 0x10000000.
    raw.abs32Rvas = {0x90000000};
    raw.rel32Rvas = {0x2};
    raw.ops = {OP_ORIGIN, OP_COPY, OP_REL32, OP_ABS32, OP_ELF_RELOCS};
    // The copied byte takes address 0xFFFFFFFE and the rel32 starts at 0xFFFFFFFF.
    raw.origins = {0xFFFFFFFE};
    raw.copyCounts = {1};
    raw.copyBytes = {9};
    raw.abs32Ix = {0};
    raw.rel32Ix = {0};
    Bytes out;
    Words relocations;
    ASSERT_EQ(assembleRaw(raw, &out, &relocations), STATUS_OK);
    // rel32 at 0xFFFFFFFF: 2 - 4 - 0xFFFFFFFF = 0xFFFFFFFF; abs32 at 3.
    EXPECT_EQ(out, (Bytes{9} + le32({0xFFFFFFFF, 0x10000000}) + le32({3, 8})));
    EXPECT_EQ(relocations, (Words{3}));
}

TEST(EncodedProgramAssembly, CanRunTwice)
{
    RawProgram raw;
    raw.abs32Rvas = {1};
    raw.ops = {OP_ABS32, OP_ELF_RELOCS};
    raw.abs32Ix = {0};
    std::unique_ptr<EncodedProgram> program;
    ASSERT_EQ(readRaw(raw, &program), STATUS_OK);
    ByteSink first, second;
    ASSERT_EQ(assembleProgram(program.get(), &first), STATUS_OK);
    // A second run over the same program gives the same bytes.
    ASSERT_EQ(assembleProgram(program.get(), &second), STATUS_OK);
    EXPECT_EQ(sinkBytes(first), sinkBytes(second));
    // The relocation list is rebuilt on each run rather than appended to, so it holds one entry
    // after two runs.
    EXPECT_EQ(program->abs32Relocations().size(), 1u);
}

} // namespace
