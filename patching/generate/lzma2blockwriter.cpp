#include "lzma2blockwriter.h"

#include "backgroundjob.h"
#include "streams.h"

#include <lzma.h>

#include <new>

namespace vm3patching {

namespace {

constexpr size_t kProgressStep = size_t(1) << 20;
// Inputs from this size on are compressed as two halves on two threads. The
// second half starts with a fresh dictionary and fresh probabilities: on the
// 22 MB ghostscript library pair, splitting its difference streams from
// 16 MiB on made the patch 0.5% larger (65,362 -> 65,699 bytes), so only
// the streams of larger inputs, where the compression's time counts most,
// are split.
constexpr size_t kSplitLength = size_t(32) << 20;

bool setUpEncoder(size_t length, uint32_t maxDictionary, Lzma2Effort effort, Lzma2Content content,
                  lzma_options_lzma *options, uint8_t *properties)
{
    if (lzma_lzma_preset(options, effort == Lzma2Effort::Strongest ? 9 | LZMA_PRESET_EXTREME : 0))
        return false;
    if (content == Lzma2Content::Difference) {
        options->lc = 2;
        options->lp = 0;
        options->pb = 0;
    }
    if (maxDictionary > kLargestDictionary)
        maxDictionary = kLargestDictionary;
    uint64_t dictionary = length < maxDictionary ? length : maxDictionary;
    if (dictionary < LZMA_DICT_SIZE_MIN)
        dictionary = LZMA_DICT_SIZE_MIN;
    options->dict_size = static_cast<uint32_t>(dictionary);
    lzma_filter filter = {LZMA_FILTER_LZMA2, options};
    return lzma_properties_encode(&filter, properties) == LZMA_OK;
}

} // namespace

const uint8_t *MemoryProducer::next(size_t *count)
{
    // In steps, so that progress can be told.
    const size_t left = m_length - m_position;
    *count = left < kProgressStep ? left : kProgressStep;
    const uint8_t *at = m_bytes + m_position;
    m_position += *count;
    return at;
}

std::unique_ptr<ByteProducer> MemoryProducer::from(size_t position) const
{
    if (position > m_length)
        return nullptr;
    std::unique_ptr<MemoryProducer> copy(new (std::nothrow) MemoryProducer(m_bytes, m_length));
    if (copy)
        copy->m_position = position;
    return copy;
}

namespace {

enum class EndMarker {
    Keep,
    Drop, // another stream continues this one
};

// Compresses the producer's next `length` bytes as one raw LZMA2 stream,
// appended to out.
bool encodeRaw(ByteProducer &input, size_t length, lzma_options_lzma options, ByteSink &out,
               const ProgressSpan &progress, EndMarker end = EndMarker::Keep)
{
    if (!out.reserve(out.length() + lzma_stream_buffer_bound(length)))
        return false;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
        lzma_end(&stream);
        return false;
    }
    stream.next_out = out.spare();
    stream.avail_out = out.spareCapacity();
    lzma_ret ret = LZMA_OK;
    size_t fed = 0;
    // The encoder's output does not depend on how its input is split.
    while (ret == LZMA_OK) {
        if (stream.avail_in == 0 && fed < length) {
            size_t count = 0;
            stream.next_in = input.next(&count);
            stream.avail_in = count < length - fed ? count : length - fed;
            fed += stream.avail_in;
            progress.report(fed, length);
            if (count == 0)
                break;
        }
        ret = lzma_code(&stream, fed < length ? LZMA_RUN : LZMA_FINISH);
    }
    size_t produced = out.spareCapacity() - stream.avail_out;
    lzma_end(&stream);
    // The end marker is the one zero byte that closes an LZMA2 stream.
    if (end == EndMarker::Drop) {
        if (produced == 0 || out.spare()[produced - 1] != 0)
            return false;
        --produced;
    }
    return ret == LZMA_STREAM_END && out.commit(produced);
}

} // namespace

bool writeLzma2Block(ByteProducer &input, ByteSink &out, uint32_t maxDictionary, const ProgressSpan &progress,
                     Lzma2Effort effort, Lzma2Content content)
{
    const size_t length = input.length();
    if (length > 0xFFFFFFFFu)
        return false;
    lzma_options_lzma options;
    uint8_t properties = 0;
    if (!setUpEncoder(length, maxDictionary, effort, content, &options, &properties) || !out.appendByte(properties) ||
        !out.appendSizeVarint32(length))
        return false;
    input.restart();
    const size_t half = length / 2;
    std::unique_ptr<ByteProducer> second = length >= kSplitLength ? input.from(half) : nullptr;
    if (!second)
        return encodeRaw(input, length, options, out, progress);
    ByteSink tail;
    auto compressTail = [&] { return encodeRaw(*second, length - half, options, tail, ProgressSpan()); };
    BackgroundJob<decltype(compressTail)> tailJob(compressTail);
    const bool headDone = encodeRaw(input, half, options, out, progress, EndMarker::Drop);
    return tailJob.result() && headDone && out.appendSink(tail);
}

bool writeLzma2Block(const uint8_t *bytes, size_t length, ByteSink &out, uint32_t maxDictionary,
                     const ProgressSpan &progress, Lzma2Effort effort, Lzma2Content content)
{
    MemoryProducer input(bytes, length);
    return writeLzma2Block(input, out, maxDictionary, progress, effort, content);
}

} // namespace vm3patching
