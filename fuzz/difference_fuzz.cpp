// Difference application. Input: one flag byte (bit 0: with header), the
// old data's length as two little-endian bytes, the old data, then the
// difference.
#include "difference.h"
#include "differencewriter.h"
#include "fuzzseeds.h"
#include "streams.h"

#include <cstdlib>

using namespace vm3patching;

namespace {

using namespace fuzzseeds;

// Old "ABCDEFGH" x 4, new "DEFxyAB": copy 3 from 2 with +1, insert "xy",
// seek back, copy 2 unchanged.
const Bytes kOld = bytesOf("ABCDEFGHABCDEFGHABCDEFGHABCDEFGH");
// Seven bytes long, which is why the seeds declare a new size of 7.
const Bytes kNew = bytesOf("DEFxyAB");

Bytes streamsDifference(CompressionMethod method, uint32_t newSize)
{
    DifferenceStreams streams;
    // Together with the diff and extra bytes, these control values encode the edit described
    // above.
    for (int32_t v : {0, 0, 2, 3, 2, -5, 2, 0, 0})
        streams.control.appendSignedVarint32(v);
    // Three +1 bytes turn the old "CDE" into "DEF"; two zeros copy "AB" unchanged.
    streams.diff.append("\x01\x01\x01\x00\x00", 5);
    streams.extra.append("xy", 2);
    ByteSink out;
    if (!writeDifferenceStreams(method, streams, newSize, out))
        std::abort();
    return bytesOf(out);
}

// The old length is stored in 16 bits, so kOld's 32 bytes give the prefix {flag, 32, 0}.
Bytes input(bool withHeader, const Bytes &old, const Bytes &difference)
{
    return Bytes{uint8_t(withHeader), uint8_t(old.size()), uint8_t(old.size() >> 8)} + old + difference;
}

} // namespace

std::vector<Bytes> fuzzSeeds()
{
    ByteSink header, written, writtenWithHeader;
    const Bytes text = bytesOf("a longer old text that the new text copies from, mostly unchanged");
    const Bytes changed = bytesOf("a longer new text that copies from the old text, mostly unchanged!");
    // The header carries kNew's checksum, so only a difference that produces "DEFxyAB" passes the
    // header check.
    if (!writeDifferenceHeader(contentChecksum(kNew.data(), kNew.size()), header) ||
        !writeDifference(text.data(), text.size(), changed.data(), changed.size(), written) ||
        !writeDifferenceWithHeader(text.data(), text.size(), changed.data(), changed.size(), writtenWithHeader))
        std::abort();
    return {input(false, kOld, streamsDifference(COMPRESSION_NONE, 7)),
            input(false, kOld, streamsDifference(COMPRESSION_PER_STREAM, 7)),
            input(false, kOld, streamsDifference(COMPRESSION_WHOLE, 7)),
            input(true, kOld, bytesOf(header) + streamsDifference(COMPRESSION_NONE, 7)),
            // The control stream ends before the declared size is reached.
            input(false, kOld, streamsDifference(COMPRESSION_NONE, 9)), input(false, text, bytesOf(written)),
            input(true, text, bytesOf(writtenWithHeader))};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSource input(data, size);
    uint8_t flags, lo, hi;
    if (!input.readByte(flags) || !input.readByte(lo) || !input.readByte(hi))
        return 0;
    // Little-endian, so the old data can be at most 65535 bytes.
    const size_t oldLength = size_t(lo) | size_t(hi) << 8;
    // Too short for the old data it declares: nothing is applied.
    if (input.remaining() < oldLength)
        return 0;
    // The old data is borrowed from the input; skipping it leaves input at the first byte of the
    // difference.
    const ByteSource old(input.current(), oldLength);
    input.skip(oldLength);

    ByteSink output;
    const size_t before = input.remaining();
    const bool ok = applyDifference(old, input, output, flags & 1);
    // Reading may only move forward; more bytes remaining afterwards would mean the source moved
    // back before where it started.
    if (input.remaining() > before)
        std::abort();
    if (ok) {
        // The new size field decides the output length: read it back.
        ByteSource header(data + 3 + oldLength, before);
        if (flags & 1) {
            uint32_t crc;
            // With a header, the check expects eight bytes before the checksum varint, and the
            // method byte and new size after it.
            header.skip(8);
            header.readVarint32(crc);
            if (contentChecksum(output.data(), output.length()) != crc)
                std::abort();
        }
        uint8_t method;
        uint32_t newSize;
        // The output must be exactly as long as the new size that follows the method byte.
        if (!header.readByte(method) || !header.readVarint32(newSize) || output.length() != newSize)
            std::abort();
    }
    return 0;
}
