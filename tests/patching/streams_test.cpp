/*
 * Tests the byte stream layer: LEB-style 32-bit varints (unsigned, zigzag-signed and narrowed
 * sizes), bounds-checked ByteSource reads, ByteSink growth with sticky failure and a size limit,
 * the multi-stream blob that ByteSinkSet writes and ByteSourceSet parses, the CRC-32 content
 * checksum, and whole-file mapping and writing. A blob is a four-byte magic, a varint stream
 * count, one varint length per stream, then the streams' bytes back to back. Nested sets go
 * through the same format: a child's count and lengths go into the parent's stream 0, and each
 * child stream's bytes go into the parent stream of the same index. Failed reads must leave every
 * source where it was.
 */
#include "executablefixtures.h"
#include "patchfixtures.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using namespace vm3patching;

using namespace patchtest;

namespace {

// One decoding case: the bytes, whether the read succeeds, and the value it must yield.
struct VarintCase {
    Bytes encoded;
    bool ok;
    uint32_t value;
};

TEST(Varint32, ReadsEdgeValuesAndRejectsOverlongOrTruncated)
{
    // Each byte carries seven value bits, low group first, and its top bit says whether another
    // byte follows. The fifth byte fills bits 28 to 34, so only its low four bits survive: 0x10
    // lands on bit 32 and decodes to 0. A fifth byte with the top bit set fails even if a sixth
    // byte ends it, and so does input that runs out mid-value.
    const VarintCase cases[] = {
        {{0x00}, true, 0},
        {{0x7F}, true, 127},
        {{0x80, 0x01}, true, 128},
        {{0x80, 0x80, 0x80, 0x80, 0x10}, true, 0}, // bit 32 dropped
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFFFFFF},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, 0xFFFFFFFF}, // extra bits dropped
        {{0x80, 0x80, 0x80, 0x80, 0x80}, false, 0},         // fifth byte continues
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, 0},
        {{0x80}, false, 0},
        {{}, false, 0},
    };
    for (const auto &c : cases) {
        ByteSource source(c.encoded.data(), c.encoded.size());
        // Preset to a sentinel so a failed read is seen to leave the output untouched.
        uint32_t value = 12345;
        EXPECT_EQ(source.readVarint32(value), c.ok) << ::testing::PrintToString(c.encoded);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
            EXPECT_TRUE(source.fullyConsumed());
        } else {
            EXPECT_EQ(value, 12345u);
            EXPECT_EQ(source.position(), 0u) << "failed read moved the source";
        }
    }
}

TEST(Varint32, WritesShortestFormAndRoundTrips)
{
    const uint32_t values[] = {0, 1, 127, 128, 16383, 16384, 0x1FFFFF, 0x200000, 0x0FFFFFFF, 0x10000000, 0xFFFFFFFF};
    // Each extra seven bits costs a byte: 127 fits in one, 128 needs two, and 0x10000000 is the
    // first value that needs five.
    const size_t sizes[] = {1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
    for (size_t i = 0; i < std::size(values); ++i) {
        ByteSink sink;
        ASSERT_TRUE(sink.appendVarint32(values[i]));
        EXPECT_EQ(sink.length(), sizes[i]) << values[i];
        ByteSource source;
        source.setFromSink(sink);
        uint32_t back;
        ASSERT_TRUE(source.readVarint32(back));
        EXPECT_EQ(back, values[i]);
    }
    ByteSink magic;
    // Worked example: 20090218 splits into groups 106, 26, 74 and 9, which give 0xEA, 0x9A and
    // 0xCA with the continuation bit, then 0x09. These are the magic bytes that begin every blob
    // below.
    magic.appendVarint32(20090218);
    EXPECT_EQ(Bytes(magic.data(), magic.data() + magic.length()), (Bytes{0xEA, 0x9A, 0xCA, 0x09}));
}

TEST(Varint32, SignedUsesZigZag)
{
    // Zigzag maps n to (n << 1) ^ (n >> 31), so small magnitudes of either sign stay short: -1
    // becomes 1, 1 becomes 2, and INT32_MIN becomes 0xFFFFFFFF.
    const std::pair<int32_t, uint32_t> cases[] = {
        {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {INT32_MAX, 0xFFFFFFFE}, {INT32_MIN, 0xFFFFFFFF}};
    for (const auto &c : cases) {
        ByteSink sink;
        ASSERT_TRUE(sink.appendSignedVarint32(c.first));
        // The same sink is read twice from fresh sources, once raw to see the zigzag value and
        // once signed to check the round trip.
        ByteSource raw;
        raw.setFromSink(sink);
        uint32_t stored;
        ASSERT_TRUE(raw.readVarint32(stored));
        EXPECT_EQ(stored, c.second) << c.first;
        ByteSource source;
        source.setFromSink(sink);
        int32_t back;
        ASSERT_TRUE(source.readSignedVarint32(back));
        EXPECT_EQ(back, c.first);
    }
}

TEST(Varint32, SizeAbove32BitsWarnsAndWritesLowBits)
{
    LogCapture log;
    ByteSink sink;
    // 2^32 + 5 narrows to 5, so the write succeeds with one byte, and the lost high bits show up
    // as a single critical assertion in the log.
    ASSERT_TRUE(sink.appendSizeVarint32((uint64_t(1) << 32) + 5));
    EXPECT_EQ(Bytes(sink.data(), sink.data() + sink.length()), Bytes{5});
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].first, LogLevel_CRITICAL);
    EXPECT_EQ(log.entries()[0].second, "Assertion \"value == narrowed_value\" failed at "
                                       "../../deps/ensemble/src/lib/streams:209; ");
}

TEST(ByteSource, ReadAndSkipFailWithoutMoving)
{
    const Bytes data{1, 2, 3};
    ByteSource source(data.data(), data.size());
    uint8_t buffer[4] = {};
    // Asking for 4 of 3 bytes fails for both read and skip, and neither consumes the 3 bytes that
    // were there.
    EXPECT_FALSE(source.read(buffer, 4));
    EXPECT_FALSE(source.skip(4));
    EXPECT_EQ(source.remaining(), 3u);
    EXPECT_TRUE(source.skip(1));
    EXPECT_TRUE(source.read(buffer, 2));
    EXPECT_EQ(buffer[0], 2);
    EXPECT_EQ(buffer[1], 3);
    EXPECT_TRUE(source.fullyConsumed());
    uint8_t byte;
    EXPECT_FALSE(source.readByte(byte));
}

TEST(ByteSink, GrowsFrom256ByDoublingAndReserveIsExact)
{
    ByteSink sink;
    // The first allocation is 256 bytes. 1 + 300 = 301 bytes doubles it to 512, and 601 bytes
    // doubles it again to 1024.
    ASSERT_TRUE(sink.appendByte(1));
    EXPECT_EQ(sink.capacity(), 256u);
    Bytes chunk(300, 7);
    ASSERT_TRUE(sink.append(chunk.data(), chunk.size()));
    EXPECT_EQ(sink.capacity(), 512u);
    ASSERT_TRUE(sink.append(chunk.data(), chunk.size()));
    EXPECT_EQ(sink.capacity(), 1024u);
    EXPECT_EQ(sink.length(), 601u);

    ByteSink reserved;
    // A reservation below 256 still gets the 256 minimum. A larger one is allocated exactly, with
    // no doubling, and a smaller one never shrinks the buffer.
    ASSERT_TRUE(reserved.reserve(10));
    EXPECT_EQ(reserved.capacity(), 256u);
    ASSERT_TRUE(reserved.reserve(1000));
    EXPECT_EQ(reserved.capacity(), 1000u);
    ASSERT_TRUE(reserved.reserve(500));
    EXPECT_EQ(reserved.capacity(), 1000u);
}

TEST(ByteSink, FailedAllocationIsStickyAndReleasesContent)
{
    ByteSink sink;
    ASSERT_TRUE(sink.append("abc", 3));
    // Once an allocation fails, the sink drops its content and data becomes null. Every later
    // write or reservation fails until release() clears the state.
    EXPECT_FALSE(sink.reserve(SIZE_MAX - 8)); // no allocator can satisfy this
    EXPECT_TRUE(sink.failed());
    EXPECT_EQ(sink.length(), 0u);
    EXPECT_EQ(sink.data(), nullptr);
    EXPECT_FALSE(sink.append("x", 1));
    EXPECT_FALSE(sink.appendVarint32(1));
    EXPECT_FALSE(sink.reserve(1));

    ByteSink target;
    // Appending a failed sink must fail and poison the target too, or the lost bytes would vanish
    // without a trace.
    EXPECT_FALSE(target.appendSink(sink)) << "content lost in a failed sink must not pass";
    EXPECT_TRUE(target.failed());

    sink.release();
    EXPECT_FALSE(sink.failed());
    EXPECT_TRUE(sink.append("x", 1));
}

TEST(ByteSink, LimitFailsGrowthPastItWithoutAllocating)
{
    // The limit is hit by a write, by a reservation and by doubling: none may
    // allocate past it, and each marks the sink as over its limit.
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing.
        bool (*grow)(ByteSink &);
    };
    const Case cases[] = {
        {"append", [](ByteSink &s) { return s.append(Bytes(1001, 1).data(), 1001); }},
        {"reserve", [](ByteSink &s) { return s.reserve(1001); }},
        {"append after appends",
         [](ByteSink &s) {
             // The first 1000 single-byte appends fit within the limit. Only the 1001st must fail,
             // and the doubling on the way must not allocate past 1000.
             for (int i = 0; i < 1000; ++i)
                 if (!s.appendByte(2))
                     return false;
             return s.appendByte(3);
         }},
    };
    for (const Case &c : cases) {
        ByteSink sink;
        sink.setLimit(1000);
        EXPECT_FALSE(c.grow(sink)) << c.what;
        EXPECT_TRUE(sink.failed()) << c.what;
        EXPECT_TRUE(sink.overLimit()) << c.what;
        // release() clears the over-limit state, but the limit stays set for later writes.
        sink.release();
        EXPECT_FALSE(sink.overLimit()) << c.what;
        EXPECT_EQ(sink.limit(), 1000u) << c.what << ": the limit stays";
    }

    ByteSink exact;
    exact.setLimit(1000);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(exact.appendByte(uint8_t(i)));
    // Unchecked doubling would go 256, 512, 1024. Capacity is capped at the limit instead, so
    // exactly 1000 bytes fit without tripping it.
    EXPECT_LE(exact.capacity(), 1000u) << "doubling stops at the limit";
    EXPECT_FALSE(exact.overLimit());

    ByteSink unrelated;
    EXPECT_FALSE(unrelated.reserve(SIZE_MAX - 8));
    // overLimit tells the two failure causes apart: a failed allocation without a limit leaves it
    // false.
    EXPECT_FALSE(unrelated.overLimit()) << "a failed allocation is no limit";
}

TEST(ByteSink, AppendSinkMovesContentAndEmptiesOther)
{
    ByteSink a, b;
    a.append("ab", 2);
    b.append("cd", 2);
    // The content moves rather than copies: b gives up its buffer, down to zero capacity.
    ASSERT_TRUE(a.appendSink(b));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.data()), a.length()), "abcd");
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.capacity(), 0u);
}

Bytes blob(const ByteSink &sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

TEST(ByteSourceSet, ParsesHeaderAndRejectsMalformedBlobs)
{
    const Bytes magic{0xEA, 0x9A, 0xCA, 0x09};

    ByteSourceSet none;
    const Bytes empty = magic + Bytes{0x00};
    // A zero count is a valid blob holding no streams.
    ASSERT_TRUE(none.init(empty.data(), empty.size()));
    EXPECT_EQ(none.count(), 0u);
    EXPECT_TRUE(none.empty());

    ByteSourceSet two;
    // Count 2 with lengths 1 and 2 splits "abc" into "a" and "bc". The lengths must add up to
    // exactly the bytes that follow.
    const Bytes good = magic + Bytes{0x02, 0x01, 0x02, 'a', 'b', 'c'};
    ASSERT_TRUE(two.init(good.data(), good.size()));
    ASSERT_EQ(two.count(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(two.source(0).current()), 1), "a");
    EXPECT_EQ(two.source(1).remaining(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(two.source(1).current()), 2), "bc");
    EXPECT_FALSE(two.empty());

    // The last case has lengths 0xFFFFFFFF and 2, which sum to 1 modulo 2^32 and match the one
    // byte present. A 32-bit sum would accept it, so it must be rejected.
    const Bytes bad[] = {
        {},
        Bytes{0xEA, 0x9A, 0xCA, 0x08, 0x00},                                   // wrong magic
        magic,                                                                 // no count
        magic + Bytes{11} + Bytes(11, 0),                                      // count 11
        magic + Bytes{0x02, 0x01},                                             // missing length
        magic + Bytes{0x02, 0x01, 0x02, 'a', 'b', 'c', 'd'},                   // one spare byte
        magic + Bytes{0x02, 0x01, 0x02, 'a', 'b'},                             // one byte short
        magic + Bytes{0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x02} + Bytes(1, 0), // sum wraps 32 bits
    };
    for (const auto &b : bad) {
        ByteSourceSet set;
        EXPECT_FALSE(set.init(b.data(), b.size())) << ::testing::PrintToString(b);
        // A fresh set reports 10 streams. A failed init must keep that, rather than leave a partly
        // parsed header in place.
        EXPECT_EQ(set.count(), 10u) << "failed init changed the set";
    }
}

TEST(ByteSourceSet, InitFromSourceConsumesTheRest)
{
    const Bytes data = Bytes{'x'} + Bytes{0xEA, 0x9A, 0xCA, 0x09, 0x01, 0x01, 'q'};
    ByteSource source(data.data(), data.size());
    // Parsing starts at the source's current position, after the 'x'. It then takes everything to
    // the end, so a blob must end its source.
    source.skip(1);
    ByteSourceSet set;
    ASSERT_TRUE(set.initFromSource(source));
    EXPECT_TRUE(source.fullyConsumed());
    EXPECT_EQ(*set.source(0).current(), 'q');
}

TEST(ByteSinkSet, CopyToWritesBlobThatParsesBack)
{
    ByteSinkSet sinks;
    sinks.sink(0).append("zero", 4);
    sinks.sink(3).append("three", 5);
    ByteSink out;
    out.append("P", 1); // copyTo appends behind existing content
    ASSERT_TRUE(sinks.copyTo(out));
    // copyTo always writes all ten lengths, empty streams included (4, 0, 0, 5, then six zeros).
    // It puts the data behind the 'P' already there and empties each sink.
    const Bytes expected = Bytes{'P', 0xEA, 0x9A, 0xCA, 0x09, 10, 4, 0, 0, 5, 0, 0, 0, 0, 0, 0} + bytesOf("zerothree");
    EXPECT_EQ(blob(out), expected);
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(sinks.sink(i).length(), 0u);

    ByteSourceSet set;
    ASSERT_TRUE(set.init(out.data() + 1, out.length() - 1));
    EXPECT_EQ(set.count(), 10u);
    EXPECT_EQ(set.source(3).remaining(), 5u);
}

// Two children written one after the other into a parent interleave in its
// streams; reading them back must give each child exactly its own bytes.
TEST(NestedSets, InterleavedChildrenReadBackInOrder)
{
    ByteSinkSet parent;
    ByteSinkSet first;
    first.sink(0).append("A0", 2);
    first.sink(2).append("A2x", 3);
    ByteSinkSet second;
    second.sink(1).append("B1", 2);
    ByteSinkSet third; // all empty: contributes a lone zero count
    ASSERT_TRUE(parent.writeSet(first));
    ASSERT_TRUE(parent.writeSet(second));
    ASSERT_TRUE(parent.writeSet(third));
    // Each child writes its count, cut after its last non-empty stream, and its lengths into
    // parent stream 0. The first child gives 3, 2, 0, 3 followed by its own stream 0 bytes "A0".
    // The second gives 2, 0, 2 and the empty third gives a lone 0.
    EXPECT_EQ(blob(parent.sink(0)), (Bytes{3, 2, 0, 3} + bytesOf("A0") + Bytes{2, 0, 2, 0}));
    EXPECT_EQ(blob(parent.sink(1)), bytesOf("B1"));
    EXPECT_EQ(blob(parent.sink(2)), bytesOf("A2x"));

    ByteSink serialised;
    ASSERT_TRUE(parent.copyTo(serialised));
    ByteSourceSet set;
    ASSERT_TRUE(set.init(serialised.data(), serialised.length()));

    auto text = [](const ByteSource &s) {
        return std::string(reinterpret_cast<const char *>(s.current()), s.remaining());
    };
    ByteSourceSet a, b, c;
    // readSet takes the child header from the parent's stream 0 and cuts each child stream from
    // the front of the matching parent stream. So children come back in the order they were
    // written, and streams past a child's count read as empty.
    ASSERT_TRUE(set.readSet(a));
    EXPECT_EQ(a.count(), 10u);
    EXPECT_EQ(text(a.source(0)), "A0");
    EXPECT_EQ(text(a.source(1)), "");
    EXPECT_EQ(text(a.source(2)), "A2x");
    ASSERT_TRUE(set.readSet(b));
    EXPECT_EQ(text(b.source(0)), "");
    EXPECT_EQ(text(b.source(1)), "B1");
    ASSERT_TRUE(set.readSet(c));
    EXPECT_TRUE(c.empty());
    EXPECT_TRUE(set.empty());
    ByteSourceSet d;
    EXPECT_FALSE(set.readSet(d)) << "nothing left to read";
}

TEST(NestedSets, BadReadsTouchNeitherParentNorChild)
{
    const Bytes fixed = bytesOf("untouched");
    // Each entry is the parent's stream 0, and parent stream 1 always holds "bcd". Every case
    // fails partway through a child header, so both sets must be restored to their state before
    // the call.
    const Bytes streams0[] = {
        Bytes{11} + Bytes(11, 0) + Bytes(4, 'z'), // count 11
        Bytes{2, 1},                              // second length missing
        Bytes{2, 1, 5, 'a'},                      // stream 1 too short for 5
        Bytes{1, 3, 'a'},                         // stream 0 too short for 3
    };
    for (const auto &s0 : streams0) {
        ByteSinkSet parent;
        parent.sink(0).append(s0.data(), s0.size());
        parent.sink(1).append("bcd", 3);
        ByteSink serialised;
        ASSERT_TRUE(parent.copyTo(serialised));
        ByteSourceSet set;
        ASSERT_TRUE(set.init(serialised.data(), serialised.length()));

        ByteSourceSet child;
        child.source(0).set(fixed.data(), fixed.size());
        EXPECT_FALSE(set.readSet(child)) << ::testing::PrintToString(s0);
        EXPECT_EQ(child.source(0).start(), fixed.data());
        EXPECT_EQ(child.source(0).remaining(), fixed.size());
        EXPECT_EQ(set.source(0).position(), 0u);
        EXPECT_EQ(set.source(1).remaining(), 3u);
    }
}

TEST(NestedSets, ChildStreamsBeyondTheParentCountMustBeEmpty)
{
    // Parent of 2 streams; children of 4 streams whose last two are empty
    // read fine, one that needs bytes from parent stream 3 does not.
    const Bytes ok = streamSet({Bytes{4, 1, 1, 0, 0, 'a'}, Bytes{'b'}});
    ByteSourceSet parent;
    ASSERT_TRUE(parent.init(ok.data(), ok.size()));
    ByteSourceSet child;
    ASSERT_TRUE(parent.readSet(child));
    EXPECT_EQ(*child.source(1).current(), 'b');
    EXPECT_TRUE(parent.empty());

    const Bytes bad = streamSet({Bytes{4, 1, 1, 0, 1, 'a'}, Bytes{'b'}});
    ByteSourceSet badParent;
    ASSERT_TRUE(badParent.init(bad.data(), bad.size()));
    EXPECT_FALSE(badParent.readSet(child));
}

TEST(ContentChecksum, MatchesKnownValues)
{
    // The result is the CRC-32 register without the final inversion: empty input leaves the
    // initial 0xFFFFFFFF, and "123456789" gives the complement of the standard check value.
    EXPECT_EQ(contentChecksum(nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(contentChecksum(reinterpret_cast<const uint8_t *>("abc"), 3), 0xCADBBE3Du);
    const std::string nine = "123456789"; // standard CRC-32 check value 0xCBF43926
    EXPECT_EQ(contentChecksum(reinterpret_cast<const uint8_t *>(nine.data()), nine.size()), ~0xCBF43926u);
    // The eight-byte folding must agree with the byte-wise definition.
    const Bytes data = randomBytes(1000, 7);
    // The reference loop is the bit-at-a-time reflected CRC with polynomial 0xEDB88320. The
    // lengths sit on either side of multiples of eight to exercise the leftover bytes after each
    // eight-byte step.
    for (size_t n : {7u, 8u, 9u, 15u, 16u, 17u, 999u, 1000u}) {
        uint32_t crc = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            crc ^= data[i];
            for (int k = 0; k < 8; ++k)
                crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        EXPECT_EQ(contentChecksum(data.data(), n), crc) << n;
    }
}

class FileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(m_dir.empty()); }

    TempDir m_tmp;
    // Declared after m_tmp, so it is initialised from a TempDir that already exists.
    const std::string m_dir = m_tmp.root();
};

TEST_F(FileTest, MappedFileMapsWholeFileAndRejectsEmptyOrMissing)
{
    const std::string path = m_dir + "/data";
    const Bytes content = randomBytes(5000, 3);
    ASSERT_EQ(writeWholeFile(path, content.data(), content.size()), content.size());
    MappedFile file;
    ASSERT_TRUE(file.open(path));
    ASSERT_TRUE(file.valid());
    EXPECT_EQ(Bytes(file.data(), file.data() + file.length()), content);
    // After the pages are dropped, the same mapping must read the file's bytes back again.
    file.releasePages(); // read again from the file
    EXPECT_EQ(Bytes(file.data(), file.data() + file.length()), content);
    file.close();
    EXPECT_FALSE(file.valid());

    // An empty file cannot be mapped, so open fails and the mapping stays invalid.
    ASSERT_EQ(writeWholeFile(path, nullptr, 0), 0u);
    EXPECT_FALSE(file.open(path));
    EXPECT_FALSE(file.valid());
    EXPECT_FALSE(file.open(m_dir + "/missing"));
    EXPECT_FALSE(file.open(m_dir)); // a directory
}

TEST_F(FileTest, WriteWholeFileTruncatesAndReportsUncreatable)
{
    const std::string path = m_dir + "/out";
    const Bytes longer(100, 'L');
    const Bytes shorter(10, 'S');
    ASSERT_EQ(writeWholeFile(path, longer.data(), longer.size()), 100u);
    ASSERT_EQ(writeWholeFile(path, shorter.data(), shorter.size()), 10u);
    EXPECT_EQ(readFile(path), shorter);
    bool complete = true;
    // The flag separates an uncreatable file (false) from a created file that is simply empty
    // (true). Both report 0 bytes.
    EXPECT_EQ(writeWholeFile(m_dir + "/no/such/dir/out", nullptr, 0, &complete), 0u);
    EXPECT_FALSE(complete);
    EXPECT_EQ(writeWholeFile(path, nullptr, 0, &complete), 0u);
    EXPECT_TRUE(complete);
    EXPECT_EQ(writeWholeFile(m_dir + "/no/such/dir/out", shorter.data(), shorter.size()), 0u);
    // Writes to /dev/full fail for lack of space, so bytes accepted by no write must not count.
    // The check is skipped where that device cannot be opened for writing.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(writeWholeFile("/dev/full", longer.data(), longer.size()), 0u)
            << "data that never reached the disk counted as written";
    }
}

} // namespace
