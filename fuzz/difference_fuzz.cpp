// Difference application. Input: one flag byte (bit 0: with header), the
// old data's length as two little-endian bytes, the old data, then the
// difference.
#include "difference.h"
#include "streams.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSource input(data, size);
    uint8_t flags, lo, hi;
    if (!input.readByte(flags) || !input.readByte(lo) || !input.readByte(hi))
        return 0;
    const size_t oldLength = size_t(lo) | size_t(hi) << 8;
    if (input.remaining() < oldLength)
        return 0;
    const ByteSource old(input.current(), oldLength);
    input.skip(oldLength);

    ByteSink output;
    const size_t before = input.remaining();
    const bool ok = applyDifference(old, input, output, flags & 1);
    if (input.remaining() > before)
        std::abort();
    if (ok) {
        // The new size field decides the output length: read it back.
        ByteSource header(data + 3 + oldLength, before);
        if (flags & 1) {
            uint32_t crc;
            header.skip(8);
            header.readVarint32(crc);
            if (contentChecksum(output.data(), output.length()) != crc)
                std::abort();
        }
        uint8_t method;
        uint32_t newSize;
        if (!header.readByte(method) || !header.readVarint32(newSize) || output.length() != newSize)
            std::abort();
    }
    return 0;
}
