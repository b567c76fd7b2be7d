#pragma once
// Compressed blocks: a properties byte, the varint32 unpacked size and a raw
// LZMA2 stream that must end with its end marker at exactly that size.
#include "streams.h"

// Result codes reported in "Error uncompressing data <code>".
enum Lzma2Result {
    LZMA2_RESULT_OK = 0,          // decoder finished, but not at the declared size
    LZMA2_RESULT_DATA_ERROR = 1,  // corrupt stream, or more data than declared
    LZMA2_RESULT_MEMORY_ERROR = 2,
    LZMA2_RESULT_UNSUPPORTED = 4, // properties byte above 40
    LZMA2_RESULT_INPUT_EOF = 6,   // the input ends before the end marker
};

constexpr uint8_t kLzma2MaxProperties = 40;

class Lzma2Block {
public:
    // Appends the decoded bytes to sink and moves source past the block. On
    // failure an ERROR is logged and neither source position nor sink length
    // change.
    static bool decode(ByteSource &source, ByteSink &sink);

    // Dictionary size named by a properties byte (0..40).
    static uint32_t dictionarySize(uint8_t properties);
};
