#include "difference.h"
#include "lzmaioout.h"
#include "patchfixtures.h"

#include <gtest/gtest.h>

using namespace vm3patching;

using namespace patchtest;

namespace {

using Triple = ControlTriple;

Bytes withHeader(const Bytes &headerless, uint32_t checksum)
{
    return differenceHeader(checksum) + headerless;
}

struct Outcome {
    bool ok;
    Bytes output;
    std::vector<std::string> messages;
    size_t diffPosition;
};

Outcome applyDiff(const Bytes &oldData, const Bytes &diffData, bool header = false)
{
    LogCapture log;
    ByteSource old(oldData.data(), oldData.size());
    ByteSource diff(diffData.data(), diffData.size());
    ByteSink out;
    Outcome o;
    o.ok = applyDifference(old, diff, out, header);
    o.output.assign(out.data(), out.data() + out.length());
    o.messages = log.messages();
    o.diffPosition = diff.position();
    return o;
}

// old "ABCDEFGH", new: copy 3 from 2 with +1 ("DEF"), insert "xy", seek
// back to 0 (position was 5 after the copy), copy 2 with +0 ("AB").
const Bytes kOld = bytesOf("ABCDEFGH");
const std::vector<Triple> kTriples = {{0, 0, 2}, {3, 2, -5}, {2, 0, 0}};
const Bytes kDiff = {1, 1, 1, 0, 0};
const Bytes kExtra = bytesOf("xy");
const Bytes kNew = bytesOf("DEFxyAB");

TEST(Difference, EveryMethodProducesTheSameNewData)
{
    for (uint8_t method : {0, 1, 2}) {
        SCOPED_TRACE(int(method));
        const Bytes d = difference(method, 7, kTriples, kDiff, kExtra) + bytesOf("ignored");
        const Outcome o = applyDiff(kOld, d);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.output, kNew);
        EXPECT_TRUE(o.messages.empty());
        EXPECT_EQ(o.diffPosition, d.size() - 7) << "source must stop after the body";

        const Outcome h = applyDiff(kOld, withHeader(d, contentChecksum(kNew.data(), kNew.size())), true);
        ASSERT_TRUE(h.ok);
        EXPECT_EQ(h.output, kNew);
    }
}

TEST(Difference, AddsModulo256AndIgnoresLeftovers)
{
    // Long enough to run the eight-byte path and the tail; every byte pair
    // overflows or not in a pattern so carries between bytes would show.
    Bytes old(37), diffBytes(37), expected(37);
    for (size_t i = 0; i < old.size(); ++i) {
        old[i] = uint8_t(0xF0 + i * 13);
        diffBytes[i] = uint8_t(0x20 + i * 71);
        expected[i] = uint8_t(old[i] + diffBytes[i]);
    }
    old[0] = 0xF0;
    diffBytes[0] = 0x20;
    expected[0] = 0x10;
    // A second, unneeded triple and spare diff/extra bytes are ignored.
    const Bytes d = difference(0, 37, {{37, 0, 0}, {5, 5, 5}}, diffBytes + Bytes{9, 9}, Bytes{7});
    const Outcome o = applyDiff(old, d);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.output, expected);
}

TEST(Difference, OldDataInTwoPartsReadsAsOneRange)
{
    // kTriples copy "DEF" from 2..5 and "AB" from 0..2: splitting the old
    // data anywhere, copies inside either part and across the seam give the
    // same new data; a copy beyond both parts fails as beyond one range.
    for (size_t seam = 0; seam <= kOld.size(); ++seam) {
        SCOPED_TRACE(seam);
        const Bytes d = difference(1, 7, kTriples, kDiff, kExtra);
        ByteSource front(kOld.data(), seam), back(kOld.data() + seam, kOld.size() - seam), diff(d.data(), d.size());
        ByteSink out;
        ASSERT_TRUE(applyDifference(front, back, diff, out, false));
        EXPECT_EQ(Bytes(out.data(), out.data() + out.length()), kNew);

        const Bytes beyond = difference(0, 9, {{9, 0, 0}}, Bytes(9, 0), {});
        ByteSource beyondDiff(beyond.data(), beyond.size());
        ByteSink none;
        EXPECT_FALSE(applyDifference(front, back, beyondDiff, none, false));
    }
}

TEST(Difference, SeekMovesBackwardsAndOverflowWrapsToAFailure)
{
    const Bytes old = bytesOf("abcdef");
    // Copy "b" (position 1 -> 2), seek -1 back to 1, copy "b" again.
    const Outcome back = applyDiff(old, difference(0, 2, {{0, 0, 1}, {1, 0, -1}, {1, 0, 0}}, Bytes{0, 0}, {}));
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.output, bytesOf("bb"));

    // 3 + INT32_MAX wraps to a negative position in 32-bit arithmetic, which
    // the following triple rejects although it copies nothing.
    const Outcome wrap = applyDiff(old, difference(0, 4, {{3, 0, INT32_MAX}, {0, 0, 0}}, Bytes(3, 0), {}));
    EXPECT_FALSE(wrap.ok);
    EXPECT_TRUE(wrap.messages.empty());
    // Two large seeks that wrap past 2^32 come back to position 2.
    const Outcome around = applyDiff(
        old, difference(0, 4, {{2, 0, INT32_MIN}, {0, 0, INT32_MIN}, {2, 0, 0}}, Bytes(4, 0), {}));
    EXPECT_FALSE(around.ok) << "the negative position in between must fail at the next triple";
}

TEST(Difference, EmptyNewDataReadsNoControl)
{
    const Bytes d = difference(0, 0, {}, {}, {});
    const Outcome o = applyDiff({}, d);
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(o.output.empty());
    const Outcome h = applyDiff({}, withHeader(d, 0xFFFFFFFF), true);
    EXPECT_TRUE(h.ok);
}

struct FailureCase {
    const char *name;
    Bytes old;
    Bytes diff;
    bool header;
    std::vector<std::string> messages;
};

TEST(Difference, FailuresReportTheirMessages)
{
    const uint32_t goodCrc = contentChecksum(kNew.data(), kNew.size());
    const Bytes good = difference(0, 7, kTriples, kDiff, kExtra);
    const Bytes header = withHeader(good, goodCrc);
    Bytes wrongHeader = header;
    wrongHeader[7] = '1';
    Bytes badBlock = difference(1, 7, kTriples, kDiff, kExtra);
    badBlock[2] = 41; // the first block's properties byte
    Bytes method3 = good;
    method3[0] = 3;
    const FailureCase cases[] = {
        {"short header", kOld, Bytes(header.begin(), header.begin() + 7), true, {}},
        {"wrong header", kOld, wrongHeader, true, {"Corrupt patch header"}},
        {"no crc", kOld, Bytes(header.begin(), header.begin() + 8), true, {"Could not read crc"}},
        {"crc mismatch", kOld, withHeader(good, goodCrc ^ 1), true, {"crc mismatch"}},
        {"no method", kOld, {}, false, {}},
        {"method 3", kOld, method3, false, {"Invalid compression method"}},
        {"method 255", kOld, Bytes{255}, false, {"Invalid compression method"}},
        {"no size", kOld, Bytes{0, 0x80}, false, {}},
        {"no lengths", kOld, Bytes(good.begin(), good.begin() + 4), false, {}},
        {"lengths beyond data", kOld, Bytes(good.begin(), good.end() - 1), false, {}},
        {"bad block", kOld, badBlock, false, {"Error uncompressing data 4"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = applyDiff(c.old, c.diff, c.header);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.messages, c.messages);
    }
}

struct ControlFailureCase {
    const char *name;
    uint32_t newSize;
    std::vector<Triple> control;
    Bytes diff;
    Bytes extra;
    std::vector<std::string> messages;
};

// Diff bytes read where they lie and diff bytes decompressed into the
// output (then moved into place there) must reject the same streams with the
// same messages.
TEST(Difference, BadControlFailsTheSameWhereverTheDiffBytesLie)
{
    const ControlFailureCase cases[] = {
        {"control ends", 8, kTriples, kDiff, kExtra, {"Corrupt patch reading control"}},
        {"half a triple", 1, {}, {}, {}, {"Corrupt patch reading control"}},
        {"copy past new size", 2, {{3, 0, 0}}, Bytes(3, 0), {}, {"Corrupt patch"}},
        {"copy past new size, diff fits", 2, {{3, 0, 0}}, Bytes(2, 0), {}, {"Corrupt patch"}},
        {"negative copy", 2, {{-1, 2, 0}}, {}, Bytes(2, 0), {"Corrupt patch"}},
        {"diff stream short", 3, {{3, 0, 0}}, Bytes(2, 0), {}, {"Corrupt patch"}},
        {"extra past new size", 2, {{1, 2, 0}}, Bytes(1, 0), Bytes(2, 0), {"Corrupt patch"}},
        {"negative extra", 2, {{1, -1, 0}}, Bytes(1, 0), {}, {"Corrupt patch"}},
        {"extra stream short", 2, {{0, 2, 0}}, {}, Bytes(1, 0), {"Corrupt patch"}},
        {"old range beyond old", 9, {{9, 0, 0}}, Bytes(9, 0), {}, {}},
        {"negative old position, zero copy", 2, {{0, 1, -1}, {0, 1, 0}}, {}, Bytes(2, 0), {}},
    };
    for (const auto &c : cases) {
        for (uint8_t method : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + ", method " + std::to_string(method));
            const Outcome o = applyDiff(kOld, difference(method, c.newSize, c.control, c.diff, c.extra));
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(o.messages, c.messages);
        }
    }
}

// Many steps with extra bytes between the copies and seeks both ways, the
// diff stream exactly as long as needed or longer, the old data in one or
// two parts: every method makes the same new data as adding by hand.
TEST(Difference, EveryLayoutOfStepsMakesTheSameNewData)
{
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        uint32_t state = seed * 2654435761u;
        auto next = [&state](uint32_t bound) {
            state = state * 1103515245u + 12345u;
            return (state >> 8) % bound;
        };
        Bytes old(64 + next(200));
        for (uint8_t &b : old)
            b = uint8_t(next(256));
        std::vector<Triple> control;
        Bytes diff, extra, expected;
        int32_t position = 0;
        const size_t steps = 1 + next(30);
        for (size_t i = 0; i < steps; ++i) {
            const int32_t copy = int32_t(next(uint32_t(old.size()) - uint32_t(position) + 1));
            const int32_t extraCount = seed % 4 == 0 ? 0 : int32_t(next(6));
            for (int32_t k = 0; k < copy; ++k) {
                const uint8_t d = uint8_t(next(256));
                diff.push_back(d);
                expected.push_back(uint8_t(old[size_t(position + k)] + d));
            }
            for (int32_t k = 0; k < extraCount; ++k) {
                extra.push_back(uint8_t(next(256)));
                expected.push_back(extra.back());
            }
            const int32_t target = int32_t(next(uint32_t(old.size())));
            control.push_back({copy, extraCount, target - (position + copy)});
            position = target;
        }
        const Bytes spare = seed % 3 == 0 ? Bytes{1, 2, 3} : Bytes{};
        const uint32_t newSize = uint32_t(expected.size());
        for (uint8_t method : {0, 1, 2}) {
            SCOPED_TRACE(int(method));
            const Bytes d = difference(method, newSize, control, diff + spare, extra + spare);
            const Outcome whole = applyDiff(old, d);
            ASSERT_TRUE(whole.ok);
            EXPECT_EQ(whole.output, expected);

            const size_t seam = old.size() / 3;
            ByteSource front(old.data(), seam), back(old.data() + seam, old.size() - seam), source(d.data(), d.size());
            ByteSink out;
            out.append("pre", 3);
            ASSERT_TRUE(applyDifference(front, back, source, out, false));
            EXPECT_EQ(Bytes(out.data() + 3, out.data() + out.length()), expected);
        }
    }
}

TEST(Difference, AnyEightBytesOtherThanTheMagicAreRejected)
{
    const Bytes good = difference(0, 7, kTriples, kDiff, kExtra);
    const Bytes withMagic = withHeader(good, contentChecksum(kNew.data(), 7));
    for (size_t i = 0; i < 8; ++i) {
        Bytes changed = withMagic;
        changed[i] ^= 0x01;
        const Outcome o = applyDiff(kOld, changed, true);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.messages, std::vector<std::string>{"Corrupt patch header"});
    }
    // Without the flag the same header is no header: "V" is method 86.
    EXPECT_EQ(applyDiff(kOld, withHeader(good, 0), false).messages,
              std::vector<std::string>{"Invalid compression method"});
}

} // namespace
