#include "difference.h"

#include "growablearray.h"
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

// The uncompressed body: three lengths, then the three streams back to back.
bool readPlainStreams(ByteSource &body, DifferenceStreamSources &streams)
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
// without carries crossing byte boundaries. out may be diff (in place).
void addBytes(uint8_t *out, const uint8_t *diff, const uint8_t *__restrict old, size_t n)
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

// The old data: the unread parts of some sources, one after the other, read
// as one range (so that parts need not be copied behind each other).
class OldData
{
public:
    OldData(const ByteSource *parts, size_t count) : m_parts(parts), m_count(count)
    {
        for (size_t i = 0; i < count; ++i)
            m_length += parts[i].remaining();
    }
    uint64_t length() const { return m_length; }

    // Adds diff to old[position, position + n) into out; within length().
    void add(uint8_t *out, const uint8_t *diff, uint64_t position, size_t n) const
    {
        forEachPiece(position, n, [&](size_t done, const uint8_t *old, size_t count) {
            addBytes(out + done, diff + done, old, count);
        });
    }

    // Adds old[position, position + n) to out in place; within length().
    void addInPlace(uint8_t *out, uint64_t position, size_t n) const
    {
        forEachPiece(position, n, [&](size_t done, const uint8_t *old, size_t count) {
            addBytes(out + done, out + done, old, count);
        });
    }

private:
    template <typename Piece>
    void forEachPiece(uint64_t position, size_t n, Piece piece) const
    {
        uint64_t partStart = 0;
        size_t done = 0;
        for (size_t i = 0; i < m_count && done < n; ++i) {
            const uint64_t partLength = m_parts[i].remaining();
            const uint64_t at = position + done;
            if (at < partStart + partLength) {
                const size_t count = size_t(std::min<uint64_t>(n - done, partStart + partLength - at));
                piece(done, m_parts[i].current() + (at - partStart), count);
                done += count;
            }
            partStart += partLength;
        }
    }

    const ByteSource *m_parts;
    size_t m_count;
    uint64_t m_length = 0;
};

// One control step, checked.
struct ControlStep {
    uint32_t copy;
    uint32_t extra;
    uint32_t oldPosition;
};

// Reads and checks all the control steps that produce newSize bytes before
// any byte is made.
bool readControlSteps(uint64_t oldLength, DifferenceStreamSources &s, uint32_t newSize,
                      GrowableArray<ControlStep> &steps)
{
    uint64_t produced = 0, diffUsed = 0, extraUsed = 0;
    const uint64_t diffLength = s.diff.remaining(), extraLength = s.extra.remaining();
    int32_t oldPos = 0;
    while (produced < newSize) {
        int32_t copy, extra, seek;
        if (!s.control.readSignedVarint32(copy) || !s.control.readSignedVarint32(extra) ||
            !s.control.readSignedVarint32(seek))
            return fail("Corrupt patch reading control");
        if (copy < 0 || produced + uint64_t(copy) > newSize || uint64_t(copy) > diffLength - diffUsed)
            return fail("Corrupt patch");
        if (oldPos < 0 || uint64_t(oldPos) + uint64_t(copy) > oldLength)
            return false;
        produced += uint64_t(copy);
        diffUsed += uint64_t(copy);
        if (extra < 0 || produced + uint64_t(extra) > newSize || uint64_t(extra) > extraLength - extraUsed)
            return fail("Corrupt patch");
        produced += uint64_t(extra);
        extraUsed += uint64_t(extra);
        // A step that makes nothing only moves the old position.
        if ((copy || extra) && !steps.push(ControlStep{uint32_t(copy), uint32_t(extra), uint32_t(oldPos)}))
            return fail("Out of memory");
        oldPos = static_cast<int32_t>(uint32_t(oldPos) + uint32_t(copy) + uint32_t(seek));
    }
    return true;
}

// Produces the new data in out[0..newSize), where the diff bytes were
// decoded to out[0..diffLength): from the last step to the first, each run
// of diff bytes moves up to its place (never onto a run still to move, which
// all lie below it), gets its old bytes added and its extra bytes behind it.
void runStepsInPlace(const OldData &old, const GrowableArray<ControlStep> &steps, const uint8_t *extraBytes,
                     uint8_t *out, uint32_t newSize)
{
    uint64_t diffEnd = 0, extraEnd = 0;
    for (const ControlStep &step : steps) {
        diffEnd += step.copy;
        extraEnd += step.extra;
    }
    uint64_t outEnd = newSize;
    for (size_t i = steps.size(); i-- > 0;) {
        const ControlStep &step = steps[i];
        extraEnd -= step.extra;
        outEnd -= step.extra;
        if (step.extra) // an empty extra stream may have no bytes at all
            std::memcpy(out + outEnd, extraBytes + extraEnd, step.extra);
        diffEnd -= step.copy;
        outEnd -= step.copy;
        if (outEnd != diffEnd)
            std::memmove(out + outEnd, out + diffEnd, step.copy);
        old.addInPlace(out + outEnd, step.oldPosition, step.copy);
    }
}

// Produces the new data behind output's content, the diff and extra bytes
// read from their own streams.
void runSteps(const OldData &old, const GrowableArray<ControlStep> &steps, const uint8_t *diffBytes,
              const uint8_t *extraBytes, uint8_t *out)
{
    for (const ControlStep &step : steps) {
        old.add(out, diffBytes, step.oldPosition, step.copy);
        out += step.copy;
        diffBytes += step.copy;
        if (step.extra)
            std::memcpy(out, extraBytes, step.extra);
        out += step.extra;
        extraBytes += step.extra;
    }
}

} // namespace

bool PreparedDifference::read(ByteSource &diff, bool withHeader, ByteSink &output)
{
    m_ready = false;
    m_diffInOutput = false;
    m_withHeader = withHeader;
    if (withHeader) {
        char magic[8];
        if (!diff.read(magic, sizeof magic))
            return false;
        if (std::memcmp(magic, kDifferenceHeaderMagic, sizeof magic) != 0)
            return fail("Corrupt patch header");
        if (!diff.readVarint32(m_expectedChecksum))
            return fail("Could not read crc");
    }
    uint8_t method;
    if (!diff.readByte(method))
        return false;
    if (method > COMPRESSION_WHOLE)
        return fail("Invalid compression method");
    if (!diff.readVarint32(m_newSize))
        return false;
    m_start = output.length();
    if (!output.reserve(m_start + m_newSize))
        return false;

    ByteSource body;
    uint32_t diffLength = 0;
    switch (method) {
    case COMPRESSION_NONE:
        if (!readPlainStreams(diff, m_streams))
            return false;
        break;
    case COMPRESSION_PER_STREAM:
        if (!Lzma2Block::decode(diff, m_control))
            return false;
        // The diff bytes, usually nearly all of the new data, are decoded
        // straight into the output and moved into place there.
        m_diffInOutput = Lzma2Block::declaredSize(diff, &diffLength) && diffLength <= m_newSize;
        if (m_diffInOutput ? !Lzma2Block::decodeInto(diff, output.spare(), m_newSize)
                           : !Lzma2Block::decode(diff, m_diff))
            return false;
        if (!Lzma2Block::decode(diff, m_extra))
            return false;
        m_streams.control.setFromSink(m_control);
        if (m_diffInOutput)
            m_streams.diff.set(output.spare(), diffLength);
        else
            m_streams.diff.setFromSink(m_diff);
        m_streams.extra.setFromSink(m_extra);
        break;
    case COMPRESSION_WHOLE:
        if (!Lzma2Block::decode(diff, m_whole))
            return false;
        body.setFromSink(m_whole);
        if (!readPlainStreams(body, m_streams))
            return false;
        break;
    }
    m_ready = true;
    return true;
}

bool PreparedDifference::apply(const ByteSource &old, const ByteSource &continued, ByteSink &output)
{
    const ByteSource parts[2] = {old, continued};
    return apply(parts, 2, output);
}

bool PreparedDifference::apply(const ByteSource *oldParts, size_t partCount, ByteSink &output)
{
    if (!m_ready || output.length() != m_start || output.capacity() < m_start + m_newSize)
        return false;
    m_ready = false; // the streams are consumed
    const OldData oldData(oldParts, partCount);
    GrowableArray<ControlStep> steps;
    const bool ok = readControlSteps(oldData.length(), m_streams, m_newSize, steps);
    if (ok) {
        if (m_diffInOutput)
            runStepsInPlace(oldData, steps, m_streams.extra.current(), output.spare(), m_newSize);
        else
            runSteps(oldData, steps, m_streams.diff.current(), m_streams.extra.current(), output.spare());
        output.commit(m_newSize);
    }
    m_control.release();
    m_diff.release();
    m_extra.release();
    m_whole.release();
    if (!ok)
        return false;
    if (m_withHeader && contentChecksum(output.data() + m_start, m_newSize) != m_expectedChecksum)
        return fail("crc mismatch");
    return true;
}

bool applyDifference(const ByteSource &old, ByteSource &diff, ByteSink &output, bool withHeader)
{
    return applyDifference(old, ByteSource(), diff, output, withHeader);
}

bool applyDifference(const ByteSource &old, const ByteSource &continued, ByteSource &diff, ByteSink &output,
                     bool withHeader)
{
    PreparedDifference prepared;
    return prepared.read(diff, withHeader, output) && prepared.apply(old, continued, output);
}

} // namespace vm3patching
