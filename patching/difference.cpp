#include "difference.h"

#include "lzmaioout.h"
#include "patchlog.h"

#include <algorithm>
#include <cstring>

namespace vm3patching {

namespace {

bool fail(const char *message)
{
    PatchLog::log(LogLevel_ERROR, message);
    return false;
}

struct Streams {
    ByteSource control;
    ByteSource diff;
    ByteSource extra;
};

// The uncompressed body: three lengths, then the three streams back to back.
bool readPlainStreams(ByteSource &body, Streams &streams)
{
    uint32_t controlLength, diffLength, extraLength;
    if (!body.readVarint32(controlLength) || !body.readVarint32(diffLength) || !body.readVarint32(extraLength))
        return false;
    const uint64_t total = uint64_t(controlLength) + diffLength + extraLength;
    if (total > body.remaining())
        return false;
    streams.control.set(body.current(), controlLength);
    streams.diff.set(body.current() + controlLength, diffLength);
    streams.extra.set(body.current() + controlLength + diffLength, extraLength);
    body.skip(static_cast<size_t>(total));
    return true;
}

// Adds diff to old bytewise modulo 256 into out, eight bytes at a step
// without carries crossing byte boundaries.
void addBytes(uint8_t *__restrict out, const uint8_t *__restrict diff, const uint8_t *__restrict old, size_t n)
{
    const uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t high = 0x8080808080808080ULL;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, diff + i, 8);
        std::memcpy(&b, old + i, 8);
        const uint64_t sum = ((a & low7) + (b & low7)) ^ ((a ^ b) & high);
        std::memcpy(out + i, &sum, 8);
    }
    for (; i < n; ++i)
        out[i] = static_cast<uint8_t>(diff[i] + old[i]);
}

// The old data: front followed by back.
struct OldData {
    const uint8_t *front;
    uint64_t frontLength;
    const uint8_t *back;
    uint64_t backLength;

    // Adds diff to old[position, position + n) into out.
    void add(uint8_t *out, const uint8_t *diff, uint64_t position, size_t n) const
    {
        const size_t inFront = position >= frontLength ? 0 : size_t(std::min<uint64_t>(n, frontLength - position));
        if (inFront)
            addBytes(out, diff, front + position, inFront);
        if (n > inFront)
            addBytes(out + inFront, diff + inFront, back + (position + inFront - frontLength), n - inFront);
    }
};

bool runControl(const OldData &old, Streams &s, ByteSink &output, uint32_t newSize)
{
    const uint64_t oldLength = old.frontLength + old.backLength;
    uint64_t produced = 0;
    int32_t oldPos = 0;
    while (produced < newSize) {
        int32_t copy, extra, seek;
        if (!s.control.readSignedVarint32(copy) || !s.control.readSignedVarint32(extra) ||
            !s.control.readSignedVarint32(seek))
            return fail("Corrupt patch reading control");
        if (copy < 0 || produced + uint64_t(copy) > newSize || uint64_t(copy) > s.diff.remaining())
            return fail("Corrupt patch");
        if (oldPos < 0 || uint64_t(oldPos) + uint64_t(copy) > oldLength)
            return false;
        old.add(output.spare(), s.diff.current(), uint64_t(oldPos), size_t(copy));
        output.commit(size_t(copy));
        produced += uint64_t(copy);
        if (extra < 0 || produced + uint64_t(extra) > newSize || uint64_t(extra) > s.extra.remaining())
            return fail("Corrupt patch");
        output.append(s.extra.current(), size_t(extra));
        produced += uint64_t(extra);
        s.diff.skip(size_t(copy));
        s.extra.skip(size_t(extra));
        oldPos = static_cast<int32_t>(uint32_t(oldPos) + uint32_t(copy) + uint32_t(seek));
    }
    return true;
}

} // namespace

bool applyDifference(const ByteSource &old, ByteSource &diff, ByteSink &output, bool withHeader)
{
    return applyDifference(old, ByteSource(), diff, output, withHeader);
}

bool applyDifference(const ByteSource &old, const ByteSource &continued, ByteSource &diff, ByteSink &output,
                     bool withHeader)
{
    uint32_t expectedChecksum = 0;
    if (withHeader) {
        char magic[8];
        if (!diff.read(magic, sizeof magic))
            return false;
        if (std::memcmp(magic, kDifferenceHeaderMagic, sizeof magic) != 0)
            return fail("Corrupt patch header");
        if (!diff.readVarint32(expectedChecksum))
            return fail("Could not read crc");
    }
    uint8_t method;
    if (!diff.readByte(method))
        return false;
    if (method > COMPRESSION_WHOLE)
        return fail("Invalid compression method");
    uint32_t newSize;
    if (!diff.readVarint32(newSize))
        return false;

    Streams streams;
    ByteSink control, diffBytes, extra, whole; // decompressed streams live here
    ByteSource body;
    switch (method) {
    case COMPRESSION_NONE:
        if (!readPlainStreams(diff, streams))
            return false;
        break;
    case COMPRESSION_PER_STREAM:
        if (!Lzma2Block::decode(diff, control) || !Lzma2Block::decode(diff, diffBytes) ||
            !Lzma2Block::decode(diff, extra))
            return false;
        streams.control.setFromSink(control);
        streams.diff.setFromSink(diffBytes);
        streams.extra.setFromSink(extra);
        break;
    case COMPRESSION_WHOLE:
        if (!Lzma2Block::decode(diff, whole))
            return false;
        body.setFromSink(whole);
        if (!readPlainStreams(body, streams))
            return false;
        break;
    }

    const size_t start = output.length();
    if (!output.reserve(start + newSize))
        return false;
    const OldData oldData = {old.current(), old.remaining(), continued.current(), continued.remaining()};
    if (!runControl(oldData, streams, output, newSize))
        return false;
    if (withHeader && contentChecksum(output.data() + start, newSize) != expectedChecksum)
        return fail("crc mismatch");
    return true;
}

} // namespace vm3patching
