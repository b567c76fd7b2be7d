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
