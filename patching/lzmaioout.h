#pragma once
// Compressed blocks: a properties byte, the varint32 unpacked size and a raw
// LZMA2 stream that must end with its end marker at exactly that size.
#include "streams.h"

namespace vm3patching {

// Outcomes of decoding a block's LZMA2 stream. A failure is reported as
// "Error uncompressing data <code>" with lzma2ResultCode().
enum Lzma2Result {
    LZMA2_RESULT_OK = 0,         // exactly the declared size, up to the end marker
    LZMA2_RESULT_DATA_ERROR = 1, // corrupt stream, or more data than declared
    LZMA2_RESULT_MEMORY_ERROR = 2,
    LZMA2_RESULT_UNSUPPORTED = 4,  // properties byte above 40
    LZMA2_RESULT_INPUT_EOF = 6,    // the input ends before the end marker
    LZMA2_RESULT_ENDED_EARLY = -1, // the end marker came before the declared size
};

// The code a failure is reported with: the decoder's own code, and 0 for a
// stream that the decoder finished early (it reported success).
inline int lzma2ResultCode(Lzma2Result result)
{
    return result == LZMA2_RESULT_ENDED_EARLY ? 0 : static_cast<int>(result);
}

constexpr uint8_t kLzma2MaxProperties = 40;

class Lzma2Block
{
public:
    // Appends the decoded bytes to sink and moves source past the block. On
    // failure an ERROR is logged and neither source position nor sink length
    // change.
    static bool decode(ByteSource &source, ByteSink &sink);

    // The decoded size the block at source's position declares, without
    // reading past it.
    static bool declaredSize(const ByteSource &source, uint32_t *size);

    // Decodes the block into out[0..declared size), which the caller made
    // room for, and moves source past it. On failure an ERROR is logged and
    // source does not move.
    static bool decodeInto(ByteSource &source, uint8_t *out, size_t capacity);

    // Dictionary size named by a properties byte (0..40).
    static uint32_t dictionarySize(uint8_t properties);
};

} // namespace vm3patching
