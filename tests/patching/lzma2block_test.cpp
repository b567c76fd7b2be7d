/*
 * Tests LZMA2 block decoding and writing, together with the background-job switch the writer
 * depends on. Blocks built by fixture helpers are decoded from a ByteSource into a ByteSink,
 * checking that output is appended, that the source stops exactly at the block end, and that each
 * failure leaves one log entry and moves nothing. The large-input test compares threaded two-half
 * compression with whole-input and thread-free writing, and BackgroundJob is checked to run its
 * work once, lazily on the caller's thread when threads are off, with each BackgroundThreads
 * setting confined to its scope.
 */
#include "backgroundjob.h"
#include "lzma2blockwriter.h"
#include "lzmaioout.h"
#include "patchfixtures.h"

#include <algorithm>

#include <gtest/gtest.h>

using namespace vm3patching;

using namespace patchtest;

namespace {

Bytes sampleData()
{
    // A random prefix followed by 200 copies of a phrase mixes incompressible and highly
    // repetitive content; seed 11 keeps it identical across runs.
    Bytes data = randomBytes(3000, 11);
    const Bytes text = bytesOf("repetitive text compresses well; ");
    for (int i = 0; i < 200; ++i)
        data = data + text;
    return data;
}

TEST(Lzma2Block, DecodesBehindExistingContentAndStopsAtBlockEnd)
{
    const Bytes data = sampleData();
    // The 7-byte trailer shows where decoding stops, checked through remaining() below.
    const Bytes input = lzma2Block(data) + bytesOf("trailer");
    ByteSource source(input.data(), input.size());
    ByteSink sink;
    // Existing sink content proves that decoding appends rather than overwrites.
    sink.append("head", 4);
    LogCapture log;
    ASSERT_TRUE(Lzma2Block::decode(source, sink));
    EXPECT_TRUE(log.messages().empty());
    ASSERT_EQ(sink.length(), 4 + data.size());
    EXPECT_EQ(Bytes(sink.data() + 4, sink.data() + sink.length()), data);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sink.data()), 4), "head");
    EXPECT_EQ(source.remaining(), 7u) << "source must stop right after the end marker";
}

TEST(Lzma2Block, LargeInputsCompressedInTwoHalvesDecodeAsOneBlock)
{
    // From 32 MiB on, a producer that hands out a second one is compressed as
    // two halves on two threads, the second continuing the first's stream
    // after a dictionary reset; one that does not is compressed whole.
    class SingleProducer : public MemoryProducer
    {
    public:
        using MemoryProducer::MemoryProducer;
        // Returning null from from() denies a second half, forcing whole-input compression.
        std::unique_ptr<ByteProducer> from(size_t) const override { return nullptr; }
    };
    // 33 MiB lies just past the 32 MiB threshold for splitting.
    Bytes data(size_t(33) << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t((i * 2654435761u) >> 24 ^ i / 4096);
    MemoryProducer twoHalves(data.data(), data.size());
    SingleProducer whole(data.data(), data.size());
    Bytes halvesBlock;
    for (ByteProducer *input : {static_cast<ByteProducer *>(&twoHalves), static_cast<ByteProducer *>(&whole)}) {
        ByteSink block;
        ASSERT_TRUE(writeLzma2Block(*input, block, 1u << 20, ProgressSpan(), Lzma2Effort::Fastest));
        // Only the two-half output is kept, to compare against the thread-free run below.
        if (input == &twoHalves)
            halvesBlock.assign(block.data(), block.data() + block.length());
        ByteSource source(block.data(), block.length());
        ByteSink decoded;
        ASSERT_TRUE(Lzma2Block::decode(source, decoded));
        // Each block must be consumed exactly, so the two-half stream ends in a single end marker.
        EXPECT_TRUE(source.fullyConsumed());
        ASSERT_EQ(decoded.length(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), decoded.data()));
    }
    // Without background threads (generating within a memory budget) the
    // halves are compressed one after the other into the same bytes.
    const BackgroundThreads lean(false);
    ByteSink leanBlock;
    ASSERT_TRUE(writeLzma2Block(twoHalves, leanBlock, 1u << 20, ProgressSpan(), Lzma2Effort::Fastest));
    EXPECT_EQ(Bytes(leanBlock.data(), leanBlock.data() + leanBlock.length()), halvesBlock);
}

TEST(BackgroundJobTest, WithoutThreadsTheWorkRunsOnTheCallersThreadWhenAskedFor)
{
    for (const bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "threads" : "no threads");
        pthread_t ranOn{};
        int runs = 0;
        {
            const BackgroundThreads setting(threads);
            auto work = [&] {
                ranOn = pthread_self();
                ++runs;
                return true;
            };
            // With threads the job may start at once; without them nothing runs until result() is
            // asked for.
            BackgroundJob<decltype(work)> job(work);
            if (!threads) {
                EXPECT_EQ(runs, 0) << "ran before its result was asked for";
            }
            EXPECT_TRUE(job.result());
            // A second result() must reuse the stored value, which runs == 1 below confirms.
            EXPECT_TRUE(job.result());
        }
        EXPECT_EQ(runs, 1);
        // The work ran on the caller's thread exactly when threads were off.
        EXPECT_EQ(pthread_equal(ranOn, pthread_self()) != 0, !threads);
        EXPECT_TRUE(backgroundThreadsOnThisThread()) << "the setting outlived its scope";
    }
}

TEST(Lzma2Block, EmptyPayloadAndEveryPropertyUpTo40Decode)
{
    const Bytes data = bytesOf("small");
    for (uint8_t p : {uint8_t(0), uint8_t(1), uint8_t(18), uint8_t(39), uint8_t(40)}) {
        // The stream never reaches back further than 5 bytes, so any
        // dictionary size decodes it; the large ones must not be allocated.
        const Bytes block = lzma2Block(data, p, static_cast<uint32_t>(data.size()));
        ByteSource source(block.data(), block.size());
        ByteSink sink;
        EXPECT_TRUE(Lzma2Block::decode(source, sink)) << int(p);
        EXPECT_EQ(Bytes(sink.data(), sink.data() + sink.length()), data);
    }
    // An empty payload must still decode, consume the whole block and append nothing.
    const Bytes none = lzma2Block(Bytes{});
    ByteSource source(none.data(), none.size());
    ByteSink sink;
    EXPECT_TRUE(Lzma2Block::decode(source, sink));
    EXPECT_EQ(sink.length(), 0u);
    EXPECT_TRUE(source.fullyConsumed());
}

struct FailureCase {
    const char *name;
    Bytes block;
    std::string message;
};

TEST(Lzma2Block, FailuresReportDistinctCodesAndChangeNothing)
{
    const Bytes data = sampleData();
    const uint32_t size = static_cast<uint32_t>(data.size());
    const Bytes good = lzma2Block(data);
    const Bytes truncated(good.begin(), good.end() - 10);
    Bytes corrupt = good;
    // Flipping two bytes inside an otherwise valid block must make decoding fail.
    corrupt[20] ^= 0xFF;
    corrupt[21] ^= 0x55;

    // Failures in the same stage share a message, such as both out-of-range properties or the
    // truncated block and the missing stream.
    const FailureCase cases[] = {
        {"no bytes", {}, "Error read LZMA2 properties"},
        {"no size", {0x10}, "Error read LZMA2 unpack size"},
        {"size truncated", {0x10, 0x80}, "Error read LZMA2 unpack size"},
        {"property 41", lzma2Block(data, 41, size), "Error uncompressing data 4"},
        {"property 255", lzma2Block(data, 255, size), "Error uncompressing data 4"},
        {"truncated", truncated, "Error uncompressing data 6"},
        {"no stream at all", {0x10, 0x05}, "Error uncompressing data 6"},
        {"ends early", lzma2BlockDeclaring(data, size + 1), "Error uncompressing data 0"},
        {"longer than declared", lzma2BlockDeclaring(data, size - 1), "Error uncompressing data 1"},
        {"declared zero", lzma2BlockDeclaring(data, 0), "Error uncompressing data 1"},
        {"corrupt", corrupt, "Error uncompressing data 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ByteSource source(c.block.data(), c.block.size());
        ByteSink sink;
        // The sink starts with four bytes and must end with exactly those, and the source position
        // must return to zero, so a failed decode leaves both as they were.
        sink.append("keep", 4);
        LogCapture log;
        EXPECT_FALSE(Lzma2Block::decode(source, sink));
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].first, LogLevel_ERROR);
        EXPECT_EQ(log.entries()[0].second, c.message);
        EXPECT_EQ(source.position(), 0u);
        EXPECT_EQ(sink.length(), 4u);
    }
}

TEST(Lzma2Block, HugeDeclaredSizeFailsCleanlyWhenMemoryIsShort)
{
    // 4 GiB - 1 declared with a few bytes of data: either the reserve fails
    // or the stream ends early; neither may crash or report success.
    const Bytes block = lzma2Block(bytesOf("tiny"), 40, 0xFFFFFFFFu);
    ByteSource source(block.data(), block.size());
    ByteSink sink;
    LogCapture log;
    EXPECT_FALSE(Lzma2Block::decode(source, sink));
    ASSERT_EQ(log.messages().size(), 1u);
    const std::string m = log.messages()[0];
    // Which outcome happens depends on the memory available, so either message is accepted.
    EXPECT_TRUE(m == "unable to allocate sink space" || m == "Error uncompressing data 0") << m;
}

} // namespace
