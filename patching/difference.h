#pragma once
// Applying a binary difference: control triples (copy count, extra count,
// seek adjustment) that add diff bytes to runs of old data and insert extra
// bytes as they are. Headerless, or behind "VMDIFF10" and a checksum.
#include "streams.h"

namespace vm3patching {

// The first bytes of a difference with header; the checksum follows.
constexpr char kDifferenceHeaderMagic[8] = {'V', 'M', 'D', 'I', 'F', 'F', '1', '0'};

enum CompressionMethod {
    COMPRESSION_NONE = 0,
    COMPRESSION_PER_STREAM = 1,
    COMPRESSION_WHOLE = 2,
};

// The three streams of a difference, as read.
struct DifferenceStreamSources {
    ByteSource control;
    ByteSource diff;
    ByteSource extra;
};

// A difference read and decompressed ahead of applying it, so that its
// decompression can run beside other work (the old data may not exist yet).
// Its diff bytes are decompressed into the room reserved behind output's
// content, where the new data is then made in place.
class PreparedDifference
{
public:
    // Reads the difference from diff's current position (advancing it past
    // what was read), reserves room for the new data in output and
    // decompresses the streams.
    bool read(ByteSource &diff, bool withHeader, ByteSink &output);
    // Appends the new data to the same output, unchanged since read, the old
    // data being old's unread part followed by continued's; once only. On
    // failure output holds a partial result to discard.
    bool apply(const ByteSource &old, const ByteSource &continued, ByteSink &output);
    // The same with the old data in any number of parts, read as one range.
    bool apply(const ByteSource *oldParts, size_t partCount, ByteSink &output);

private:
    bool m_ready = false;
    bool m_withHeader = false;
    bool m_diffInOutput = false;
    uint32_t m_expectedChecksum = 0;
    uint32_t m_newSize = 0;
    size_t m_start = 0;
    DifferenceStreamSources m_streams;
    ByteSink m_control, m_diff, m_extra, m_whole; // decompressed streams live here
};

// Reads the difference from diff's current position (and advances it past
// what was read) and appends the new data to output. The old data is the
// unread part of old. On failure output holds a partial result to discard.
bool applyDifference(const ByteSource &old, ByteSource &diff, ByteSink &output, bool withHeader);

// The same with the old data in two parts: old's unread part followed by
// continued's, as if they were one range (so that a large part need not be
// copied behind the other).
bool applyDifference(const ByteSource &old, const ByteSource &continued, ByteSource &diff, ByteSink &output,
                     bool withHeader);

} // namespace vm3patching
