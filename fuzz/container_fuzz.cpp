// Container decoding from memory: any input must be rejected or decoded
// without reading outside it, and a success must really match its checksum.
//
// Inputs starting with 0xFF (never the first byte of a container) carry a
// directive byte and a plain payload, which is compressed here into a
// container: mutations then reach the stream set, programs and difference
// inside instead of mostly breaking the compressed stream.
#include "container.h"
#include "streams.h"

#include <lzma.h>

#include <cstdlib>
#include <vector>

namespace {

void appendVarint(std::vector<uint8_t> &out, uint32_t v)
{
    while (v >= 0x80) {
        out.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

std::vector<uint8_t> wrap(uint8_t directive, const uint8_t *payload, size_t size)
{
    std::vector<uint8_t> c;
    appendVarint(c, kContainerMagic);
    appendVarint(c, contentChecksum(payload, size)); // right only for directive 1
    appendVarint(c, directive);
    c.push_back(0); // properties: 4 KiB dictionary
    appendVarint(c, uint32_t(size));
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 0);
    options.dict_size = 4096;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const size_t start = c.size();
    c.resize(start + size + size / 2 + 64);
    size_t pos = start;
    if (lzma_raw_buffer_encode(filters, nullptr, payload, size, c.data(), &pos, c.size()) != LZMA_OK)
        std::abort();
    c.resize(pos);
    return c;
}

void decodeAndCheck(const uint8_t *data, size_t size)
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
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= 2 && data[0] == 0xFF) {
        const std::vector<uint8_t> container = wrap(data[1], data + 2, size - 2);
        decodeAndCheck(container.data(), container.size());
    } else {
        decodeAndCheck(data, size);
    }
    return 0;
}
