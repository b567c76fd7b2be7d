#pragma once
// Writing compressed blocks: the properties byte, the varint32 unpacked size
// and a raw LZMA2 stream with its end marker, made by liblzma's raw encoder
// at its strongest preset.
#include "progress.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vm3patching {

class ByteSink;

// How hard the encoder works. Every block that ships is made at the
// strongest preset; the fastest serves data whose compressed size does not
// matter, such as a benchmark's large fixture.
enum class Lzma2Effort {
    Strongest,
    Fastest,
};

// What the block holds. Difference streams (control triples, diff bytes,
// extra bytes) have no structure tied to the byte position and few literal
// patterns worth context: fewer literal context bits and no position bits
// made the benchmark's patches 0.7% (large pair) to 1.6% (small pairs)
// smaller. Everything else keeps the encoder's defaults.
enum class Lzma2Content {
    General,
    Difference,
};

// The largest dictionary a block gets. A larger one only reaches matches
// further back, and the match finder needs about ten bytes per byte of it:
// a 69 MB library's container (143 MB of disassembled payload, compressed as
// two halves on two threads) took 1,676 MB to make with a dictionary over
// each half, 961 MB with 64 MiB (the strongest preset's) and 858 MB with
// this one, which made it 0.06% larger (16,529,268 bytes instead of
// 16,518,849) and lets a publisher make it beside other work within 1 GiB.
constexpr uint32_t kLargestDictionary = uint32_t(32) << 20;

// A block's input made on demand, in order, so that it need not be held in
// memory as a whole.
class ByteProducer
{
public:
    virtual size_t length() const = 0;
    // Back to the first byte.
    virtual void restart() = 0;
    // The next bytes: *count of them (at least one while any remain), valid
    // until the next call.
    virtual const uint8_t *next(size_t *count) = 0;
    // Another producer of the same bytes whose next() starts at byte `from`,
    // for a second thread; null when there is none (or no memory for it).
    virtual std::unique_ptr<ByteProducer> from(size_t) const { return nullptr; }
    virtual ~ByteProducer() = default;
};

// The bytes of a range in memory.
class MemoryProducer : public ByteProducer
{
public:
    MemoryProducer(const uint8_t *bytes, size_t length) : m_bytes(bytes), m_length(length) {}
    size_t length() const override { return m_length; }
    void restart() override { m_position = 0; }
    const uint8_t *next(size_t *count) override;
    std::unique_ptr<ByteProducer> from(size_t position) const override;

private:
    const uint8_t *m_bytes;
    size_t m_length;
    size_t m_position = 0;
};

// Appends the block of the producer's bytes to out, which works as below.
// Large inputs whose producer hands out a second one are compressed as two
// halves on two threads: the second half's LZMA2 chunks start with a
// dictionary reset, which any LZMA2 decoder takes in the middle of a stream.
bool writeLzma2Block(ByteProducer &input, ByteSink &out, uint32_t maxDictionary = 0xFFFFFFFFu,
                     const ProgressSpan &progress = ProgressSpan(), Lzma2Effort effort = Lzma2Effort::Strongest,
                     Lzma2Content content = Lzma2Content::General);

// Appends the block of bytes[0..length) to out. The dictionary is sized to
// the input (a larger one could not help), but not beyond maxDictionary
// (at most kLargestDictionary), which bounds the encoder's memory (about ten
// times the dictionary). False
// when memory runs out or the input is 4 GiB or more; out then holds a
// partial result to discard.
bool writeLzma2Block(const uint8_t *bytes, size_t length, ByteSink &out, uint32_t maxDictionary = 0xFFFFFFFFu,
                     const ProgressSpan &progress = ProgressSpan(), Lzma2Effort effort = Lzma2Effort::Strongest,
                     Lzma2Content content = Lzma2Content::General);

} // namespace vm3patching
