// Container decoding from memory: any input must be rejected or decoded
// without reading outside it, and a success must really match its checksum.
#include "container.h"
#include "streams.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSink output;
    output.append("pre", 3);
    if (decodeContainer(data, size, output)) {
        ByteSource header(data, size);
        uint32_t magic, checksum;
        if (!header.readVarint32(magic) || !header.readVarint32(checksum) ||
            contentChecksum(output.data() + 3, output.length() - 3) != checksum)
            std::abort();
    }
    return 0;
}
