#include "lzmaioout.h"

#include "patchlog.h"

#include <lzma.h>

#include <string>

namespace vm3patching {

namespace {

Lzma2Result mapLzmaError(lzma_ret ret, const lzma_stream &stream)
{
    switch (ret) {
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
        return LZMA2_RESULT_MEMORY_ERROR;
    case LZMA_OPTIONS_ERROR:
        return LZMA2_RESULT_UNSUPPORTED;
    case LZMA_BUF_ERROR:
        return stream.avail_in == 0 ? LZMA2_RESULT_INPUT_EOF : LZMA2_RESULT_DATA_ERROR;
    default:
        return LZMA2_RESULT_DATA_ERROR;
    }
}

// Runs the raw decoder over input into out[0..size); *consumed is the input
// taken up to and including the end marker.
Lzma2Result decodeRaw(uint8_t properties, const uint8_t *input, size_t inputLength, uint8_t *out, uint32_t size,
                      size_t *consumed)
{
    if (properties > kLzma2MaxProperties)
        return LZMA2_RESULT_UNSUPPORTED;

    // Matches never reach further back than what was already produced, so a
    // dictionary larger than the declared output is never needed; capping it
    // keeps a large properties byte from allocating gigabytes.
    uint32_t dict = Lzma2Block::dictionarySize(properties);
    uint32_t needed = size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : size;
    if (dict > needed)
        dict = needed;

    lzma_options_lzma options{};
    options.dict_size = dict;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_decoder(&stream, filters);
    if (ret != LZMA_OK) {
        lzma_end(&stream);
        return mapLzmaError(ret, stream);
    }

    stream.next_in = input;
    stream.avail_in = inputLength;
    stream.next_out = out;
    stream.avail_out = size;
    // Once the declared size is reached, one spare byte tells a stream that
    // ends right there from one that carries more data than declared.
    uint8_t overflow;
    bool onOverflow = false;
    Lzma2Result result = LZMA2_RESULT_OK;
    for (;;) {
        ret = lzma_code(&stream, LZMA_FINISH);
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK) {
            result = mapLzmaError(ret, stream);
            break;
        }
        if (stream.avail_out == 0) {
            if (onOverflow) {
                result = LZMA2_RESULT_DATA_ERROR;
                break;
            }
            onOverflow = true;
            stream.next_out = &overflow;
            stream.avail_out = 1;
        }
    }
    if (ret == LZMA_STREAM_END && onOverflow && stream.avail_out == 0)
        result = LZMA2_RESULT_DATA_ERROR;
    const size_t produced = onOverflow ? size : size - stream.avail_out;
    *consumed = inputLength - stream.avail_in;
    lzma_end(&stream);
    if (result == LZMA2_RESULT_OK && produced != size)
        return LZMA2_RESULT_ENDED_EARLY;
    return result;
}

void logError(const std::string &message)
{
    PatchLog::log(LogLevel_ERROR, message);
}

} // namespace

uint32_t Lzma2Block::dictionarySize(uint8_t properties)
{
    if (properties >= kLzma2MaxProperties)
        return 0xFFFFFFFFu;
    return (2u | (properties & 1u)) << (properties / 2 + 11);
}

namespace {

// Reads the properties byte and the decoded size in front of a block.
bool readBlockHeader(ByteSource &reader, uint8_t *properties, uint32_t *size)
{
    if (!reader.readByte(*properties)) {
        logError("Error read LZMA2 properties");
        return false;
    }
    if (!reader.readVarint32(*size)) {
        logError("Error read LZMA2 unpack size");
        return false;
    }
    return true;
}

// Decodes the block body behind its header (reader stands after it) into
// out[0..size); on success source moves past the block.
bool decodeBody(ByteSource &source, ByteSource reader, uint8_t properties, uint32_t size, uint8_t *out)
{
    size_t consumed = 0;
    const Lzma2Result result = decodeRaw(properties, reader.current(), reader.remaining(), out, size, &consumed);
    if (result != LZMA2_RESULT_OK) {
        logError("Error uncompressing data " + std::to_string(lzma2ResultCode(result)));
        return false;
    }
    reader.skip(consumed);
    source = reader;
    return true;
}

} // namespace

bool Lzma2Block::declaredSize(const ByteSource &source, uint32_t *size)
{
    ByteSource reader = source;
    uint8_t properties;
    return reader.readByte(properties) && reader.readVarint32(*size);
}

bool Lzma2Block::decodeInto(ByteSource &source, uint8_t *out, size_t capacity)
{
    ByteSource reader = source;
    uint8_t properties;
    uint32_t size;
    if (!readBlockHeader(reader, &properties, &size))
        return false;
    if (size > capacity) {
        logError("LZMA2 block larger than its room");
        return false;
    }
    return decodeBody(source, reader, properties, size, out);
}

bool Lzma2Block::decode(ByteSource &source, ByteSink &sink)
{
    ByteSource reader = source;
    uint8_t properties;
    uint32_t size;
    if (!readBlockHeader(reader, &properties, &size))
        return false;
    if (!sink.reserve(sink.length() + size)) {
        logError("unable to allocate sink space");
        return false;
    }
    if (!decodeBody(source, reader, properties, size, sink.spare()))
        return false;
    sink.commit(size);
    return true;
}

} // namespace vm3patching
