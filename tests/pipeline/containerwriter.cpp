/*
 * Builds compressed test containers byte by byte. lzma2Block compresses content with a raw LZMA2
 * encoder and puts the properties byte and the unpacked size in front. plainContainer then puts
 * three varint32 header fields (magic, content checksum and directive) before such a block. Every
 * header number goes through appendVarint32, and an encoder failure at either level yields an
 * empty array.
 */
#include "containerwriter.h"

#include <lzma.h>
#include <zlib.h>

namespace vm3test {

namespace {

constexpr quint32 kMagic = 0x07EA1769;
constexpr quint32 kDirectiveNone = 1;

// The CRC-32 register before its final complement.
quint32 contentChecksum(const QByteArray &data)
{
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size()));
    return ~quint32(crc);
}

} // namespace

void appendVarint32(QByteArray &out, quint32 value)
{
    // The value is written seven bits at a time, low bits first, with the high bit set on every
    // byte but the last. For example, 300 becomes 0xAC 0x02, and a 32-bit value takes at most five
    // bytes.
    while (value >= 0x80) {
        out.append(char(0x80 | (value & 0x7f)));
        value >>= 7;
    }
    out.append(char(value));
}

QByteArray lzma2Block(const QByteArray &content)
{
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 6))
        return {};
    // The dictionary size is overridden after the preset, and the properties byte encoded next is
    // derived from it.
    options.dict_size = 1 << 20;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t properties = 0;
    if (lzma_properties_encode(&filters[0], &properties) != LZMA_OK)
        return {};
    // The output buffer is the encoder's worst-case bound plus some slack, so incompressible
    // content still fits.
    QByteArray packed(int(lzma_stream_buffer_bound(size_t(content.size()))) + 64, '\0');
    size_t packedSize = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t *>(content.constData()),
                               size_t(content.size()), reinterpret_cast<uint8_t *>(packed.data()), &packedSize,
                               size_t(packed.size())) != LZMA_OK)
        return {};
    packed.resize(int(packedSize));

    QByteArray block(1, char(properties));
    appendVarint32(block, quint32(content.size()));
    return block + packed;
}

QByteArray plainContainer(const QByteArray &content)
{
    const QByteArray block = lzma2Block(content);
    // A successful block always holds at least the properties byte, so an empty one can only mean
    // the encoder failed.
    if (block.isEmpty())
        return {};
    QByteArray container;
    appendVarint32(container, kMagic);
    appendVarint32(container, contentChecksum(content));
    appendVarint32(container, kDirectiveNone);
    return container + block;
}

} // namespace vm3test
