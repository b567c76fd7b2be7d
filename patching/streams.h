#pragma once
// The building blocks of every patching format: read views over borrowed
// bytes, growable output buffers, variable-length integers, stream sets and
// their nested form, the content checksum, file mapping and whole-file output.
// No exceptions: every operation that can fail returns false (or a count).
#include <cstddef>
#include <cstdint>
#include <string>

namespace vm3patching {

class ByteSink;

// A read view over bytes the source does not own. Reads never go past the
// end; a failed read leaves the position where it was.
class ByteSource
{
public:
    ByteSource() = default;
    ByteSource(const uint8_t *start, size_t length) { set(start, length); }

    void set(const uint8_t *start, size_t length);
    void setFromSink(const ByteSink &sink);

    bool read(void *buffer, size_t n);
    bool readByte(uint8_t &value);
    bool skip(size_t n);
    bool readVarint32(uint32_t &value);
    bool readSignedVarint32(int32_t &value);

    size_t remaining() const { return static_cast<size_t>(m_end - m_current); }
    bool fullyConsumed() const { return m_current == m_end; }
    const uint8_t *current() const { return m_current; }
    const uint8_t *start() const { return m_start; }
    const uint8_t *end() const { return m_end; }
    size_t position() const { return static_cast<size_t>(m_current - m_start); }
    size_t length() const { return static_cast<size_t>(m_end - m_start); }

private:
    const uint8_t *m_start = nullptr;
    const uint8_t *m_current = nullptr;
    const uint8_t *m_end = nullptr;
};

// An owned, growable byte buffer. When memory cannot be had the sink enters
// a failed state: buffer released, length 0, and every later write, reserve
// or append fails until release() makes it a fresh sink again.
class ByteSink
{
public:
    ByteSink() = default;
    ~ByteSink();
    ByteSink(ByteSink &&other) noexcept;
    ByteSink &operator=(ByteSink &&other) noexcept;
    ByteSink(const ByteSink &) = delete;
    ByteSink &operator=(const ByteSink &) = delete;

    bool append(const void *bytes, size_t n);
    bool appendByte(uint8_t value);
    bool appendUint16(uint16_t value); // little-endian
    bool appendUint32(uint32_t value); // little-endian
    bool appendVarint32(uint32_t value);
    bool appendSignedVarint32(int32_t value);
    // A length as varint32; 2^32 and more is reported at CRITICAL severity
    // and its low 32 bits are written.
    bool appendSizeVarint32(size_t value);
    // Appends other's bytes; on success other is released (becomes empty).
    // A failed other makes this fail too, so its lost content is not hidden.
    bool appendSink(ByteSink &other);

    // Room for a total of n bytes.
    bool reserve(size_t n);

    // Writing straight into reserved space: spare() points behind the
    // content, spareCapacity() bytes long; commit(n) then grows the length.
    uint8_t *spare() { return m_data + m_length; }
    size_t spareCapacity() const { return m_capacity - m_length; }
    bool commit(size_t n);

    const uint8_t *data() const { return m_data; }
    uint8_t *data() { return m_data; }
    size_t length() const { return m_length; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_length == 0; }
    bool failed() const { return m_failed; }
    // Frees the buffer; the sink is empty and usable again (its limit stays).
    void release();

    // Bounds the length: a write or reservation beyond it fails the sink and
    // marks it over its limit, so data from an unchecked source cannot claim
    // more memory than its consumer ever expects.
    void setLimit(size_t limit) { m_limit = limit; }
    size_t limit() const { return m_limit; }
    bool overLimit() const { return m_overLimit; }

private:
    bool growFor(size_t extra);
    bool reallocate(size_t capacity);
    void fail();
    bool failOverLimit();

    uint8_t *m_data = nullptr;
    size_t m_length = 0;
    size_t m_capacity = 0;
    bool m_failed = false;
    size_t m_limit = SIZE_MAX;
    bool m_overLimit = false;
};

constexpr uint32_t kStreamSetMagic = 20090218; // EA 9A CA 09 as varint32
constexpr uint32_t kMaxStreams = 10;

// Up to ten byte streams parsed from one blob: magic, count, the lengths,
// then the contents, ending exactly at the last stream's end.
class ByteSourceSet
{
public:
    ByteSourceSet() = default;

    bool init(const uint8_t *bytes, size_t length);
    // Parses the unread part of source; on success source is fully consumed.
    bool initFromSource(ByteSource &source);
    // Nested form: reads a child set's count and lengths from source 0 and
    // its streams from the front of sources 0..n-1. child must be fresh.
    // On failure neither this set nor child is changed.
    bool readSet(ByteSourceSet &child);
    // Every one of the count sources is fully consumed.
    bool empty() const;

    uint32_t count() const { return m_count; }
    ByteSource &source(uint32_t i) { return m_sources[i]; }
    const ByteSource &source(uint32_t i) const { return m_sources[i]; }

private:
    uint32_t m_count = kMaxStreams;
    ByteSource m_sources[kMaxStreams];
};

// Ten growable streams, serialised as a stream set blob by copyTo.
class ByteSinkSet
{
public:
    ByteSinkSet() = default;
    // A set of fewer streams (count at most 10), for blobs whose stream
    // count carries meaning, such as a container's payload.
    explicit ByteSinkSet(uint32_t count) : m_count(count < kMaxStreams ? count : kMaxStreams) {}

    uint32_t count() const { return m_count; }
    ByteSink &sink(uint32_t i) { return m_sinks[i]; }
    const ByteSink &sink(uint32_t i) const { return m_sinks[i]; }

    // Nested form: appends child's count and lengths to sink 0, then each
    // child stream to the matching stream here. child's sinks are emptied.
    bool writeSet(ByteSinkSet &child);
    // Appends the set as a blob to target; the set's sinks are emptied.
    bool copyTo(ByteSink &target);
    // The blob's front (magic, count, the streams' lengths), which the
    // streams follow as they are. False when a stream failed.
    bool writeHeader(ByteSink &header) const;

private:
    uint32_t m_count = kMaxStreams;
    ByteSink m_sinks[kMaxStreams];
};

// The complement of the standard CRC-32: the register before the final XOR.
uint32_t contentChecksum(const uint8_t *bytes, size_t length);

// A whole file mapped read-only. Valid exactly when a mapping exists; an
// empty file cannot be mapped and so stays invalid.
class MappedFile
{
public:
    MappedFile() = default;
    ~MappedFile() { close(); }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    bool open(const std::string &path);
    void close();
    bool valid() const { return m_mapping != nullptr; }
    const uint8_t *data() const { return static_cast<const uint8_t *>(m_mapping); }
    size_t length() const { return m_mappedLength; }
    // Drops the mapped pages from the process's memory; reads fault them
    // back in from the file (from the system's cache while it keeps them).
    void releasePages();

private:
    int m_fd = -1;
    size_t m_fileSize = 0;
    void *m_mapping = nullptr;
    size_t m_mappedLength = 0;
};

// Creates or truncates path and writes the buffer. Returns the count
// written, 0 if the file could not be created; a failing close (data not
// stored) also gives 0. Since an empty buffer gives 0 either way, complete
// (when given) tells whether the file was created and fully written.
size_t writeWholeFile(const std::string &path, const uint8_t *bytes, size_t length, bool *complete = nullptr);

} // namespace vm3patching
