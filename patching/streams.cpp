/*
 * ByteSource is a cursor over bytes it does not own. ByteSink owns a malloc'd buffer that grows by
 * doubling up to m_limit; any failed growth frees the data and sets m_failed, after which every
 * append returns false until release(). ByteSourceSet and ByteSinkSet split and join up to
 * kMaxStreams streams behind a header of magic, count and varint lengths. They nest child sets by
 * writing the child's count and lengths into stream 0 and each child stream's bytes onto the
 * matching parent stream. The rest computes a checksum, maps a file read-only and writes a whole
 * file.
 */
#include "streams.h"

#include "patchlog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace vm3patching {

// ---------------------------------------------------------------- ByteSource

void ByteSource::set(const uint8_t *start, size_t length)
{
    m_start = start;
    m_current = start;
    m_end = start + length;
}

void ByteSource::setFromSink(const ByteSink &sink)
{
    set(sink.data(), sink.length());
}

bool ByteSource::read(void *buffer, size_t n)
{
    // The length is checked before anything moves, so a short read leaves the cursor where it was.
    if (n > remaining())
        return false;
    if (n)
        std::memcpy(buffer, m_current, n);
    m_current += n;
    return true;
}

bool ByteSource::readByte(uint8_t &value)
{
    if (m_current == m_end)
        return false;
    value = *m_current++;
    return true;
}

bool ByteSource::skip(size_t n)
{
    if (n > remaining())
        return false;
    m_current += n;
    return true;
}

bool ByteSource::readVarint32(uint32_t &value)
{
    const uint8_t *p = m_current;
    uint32_t result = 0;
    // Each byte gives 7 bits, low group first, and a set top bit means more follow, for at most
    // five bytes. For example, 0xAC 0x02 reads as 0x2C | 2 << 7 = 300. The cursor advances only on
    // success.
    for (int shift = 0; shift <= 28; shift += 7) {
        if (p == m_end)
            return false;
        const uint8_t byte = *p++;
        // The fifth byte contributes at shift 28; its bits beyond bit 31 drop.
        result |= static_cast<uint32_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            value = result;
            m_current = p;
            return true;
        }
    }
    return false; // fifth byte with its top bit set
}

bool ByteSource::readSignedVarint32(int32_t &value)
{
    uint32_t u;
    if (!readVarint32(u))
        return false;
    // Zigzag decoding: 0, 1, 2 and 3 become 0, -1, 1 and -2. For u = 3, 1 ^ 0xFFFFFFFF gives -2.
    value = static_cast<int32_t>((u >> 1) ^ (0u - (u & 1)));
    return true;
}

// ------------------------------------------------------------------ ByteSink

ByteSink::~ByteSink()
{
    std::free(m_data);
}

// The limit is copied and left unchanged in the source, which becomes empty and not failed.
ByteSink::ByteSink(ByteSink &&other) noexcept
    : m_data(other.m_data), m_length(other.m_length), m_capacity(other.m_capacity), m_failed(other.m_failed),
      m_limit(other.m_limit), m_overLimit(other.m_overLimit)
{
    other.m_data = nullptr;
    other.m_length = 0;
    other.m_capacity = 0;
    other.m_failed = false;
    other.m_overLimit = false;
}

ByteSink &ByteSink::operator=(ByteSink &&other) noexcept
{
    if (this != &other) {
        std::free(m_data);
        m_data = other.m_data;
        m_length = other.m_length;
        m_capacity = other.m_capacity;
        m_failed = other.m_failed;
        m_limit = other.m_limit;
        m_overLimit = other.m_overLimit;
        other.m_data = nullptr;
        other.m_length = 0;
        other.m_capacity = 0;
        other.m_failed = false;
        other.m_overLimit = false;
    }
    return *this;
}

// Unlike fail(), this clears the failed state, so the sink can be used again; m_limit is kept.
void ByteSink::release()
{
    std::free(m_data);
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
    m_failed = false;
    m_overLimit = false;
}

// The failure is the same as fail(), but m_overLimit records that the limit, not the allocator,
// refused the request.
bool ByteSink::failOverLimit()
{
    fail();
    m_overLimit = true;
    return false;
}

// Drops the data and length, and m_failed makes every later reserve, growFor and commit return
// false.
void ByteSink::fail()
{
    std::free(m_data);
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
    m_failed = true;
}

// No allocator here serves more than this (the sanitizers' allocator stops
// at 1 TiB too); larger requests fail as results instead of reaching it.
// Fuzzing builds set a much lower bound, so declared sizes of gigabytes take
// the failure path quickly instead of slowing every run.
#ifndef VM3_MAX_SINK_CAPACITY
#define VM3_MAX_SINK_CAPACITY (size_t(1) << 40)
#endif

namespace {
// Large outputs are written once front to back; backing them with large
// pages where the system offers that saves most of the page faults.
void adviseLargePages(uint8_t *data, size_t capacity)
{
#ifdef MADV_HUGEPAGE
    // A huge page is 2 MiB, and only whole aligned pages inside the buffer are advised. Data at
    // 0x100100000 with 8 MiB rounds to 0x100200000 through 0x100800000, which is 6 MiB.
    const uintptr_t page = uintptr_t(2) << 20;
    // A buffer under 4 MiB may hold no whole aligned page.
    if (capacity < 2 * page)
        return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + capacity) & ~(page - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
    (void)data;
    (void)capacity;
#endif
}
} // namespace

bool ByteSink::reallocate(size_t capacity)
{
    if (capacity > VM3_MAX_SINK_CAPACITY) {
        fail();
        return false;
    }
    // A failed realloc keeps the old block, which fail() then frees.
    void *grown = std::realloc(m_data, capacity);
    if (!grown) {
        fail();
        return false;
    }
    m_data = static_cast<uint8_t *>(grown);
    m_capacity = capacity;
    // Runs after every reallocation, so the advice covers the buffer's current place and size.
    adviseLargePages(m_data, capacity);
    return true;
}

bool ByteSink::reserve(size_t n)
{
    if (m_failed)
        return false;
    if (m_capacity >= n)
        return true;
    if (n > m_limit)
        return failOverLimit();
    // The size is exact, but at least min(256, m_limit), so tiny first requests still get 256
    // bytes.
    return reallocate(std::max(n, std::min<size_t>(256, m_limit)));
}

bool ByteSink::growFor(size_t extra)
{
    if (m_failed)
        return false;
    // length never exceeds capacity, so this subtraction cannot wrap.
    if (extra <= m_capacity - m_length)
        return true;
    if (extra > SIZE_MAX - m_length) {
        fail();
        return false;
    }
    const size_t needed = m_length + extra;
    if (needed > m_limit)
        return failOverLimit();
    // Doubling from the current capacity, or from 256 when there is none: length 200 and capacity
    // 256 with extra 100 need 300 and get 512. The result is capped at m_limit but never below
    // needed.
    size_t capacity = m_capacity ? m_capacity : 256;
    while (capacity < needed) {
        if (capacity > SIZE_MAX / 2) {
            fail();
            return false;
        }
        capacity *= 2;
    }
    return reallocate(std::max(needed, std::min(capacity, m_limit)));
}

bool ByteSink::append(const void *bytes, size_t n)
{
    if (!growFor(n))
        return false;
    if (n)
        std::memcpy(m_data + m_length, bytes, n);
    m_length += n;
    return true;
}

bool ByteSink::appendByte(uint8_t value)
{
    return append(&value, 1);
}

bool ByteSink::appendUint16(uint16_t value)
{
    // Least significant byte first; appendUint32 does the same.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return append(bytes, sizeof bytes);
}

bool ByteSink::appendUint32(uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return append(bytes, sizeof bytes);
}

bool ByteSink::appendVarint32(uint32_t value)
{
    uint8_t bytes[5];
    size_t n = 0;
    // This is the encoding readVarint32 decodes: 300 becomes 0xAC 0x02.
    while (value >= 0x80) {
        bytes[n++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    bytes[n++] = static_cast<uint8_t>(value);
    return append(bytes, n);
}

bool ByteSink::appendSignedVarint32(int32_t value)
{
    const uint32_t u = static_cast<uint32_t>(value);
    // Zigzag encoding: -1 becomes 1 and 1 becomes 2, so small magnitudes of either sign stay
    // short.
    return appendVarint32((u << 1) ^ (0u - (u >> 31)));
}

bool ByteSink::appendSizeVarint32(size_t value)
{
    // A size above 32 bits is logged as CRITICAL, and its low 32 bits are still written.
    const uint32_t narrowed = static_cast<uint32_t>(value);
    if (narrowed != value) {
        PatchLog::log(LogLevel_CRITICAL, "Assertion \"value == narrowed_value\" failed at "
                                         "../../deps/ensemble/src/lib/streams:209; ");
    }
    return appendVarint32(narrowed);
}

bool ByteSink::appendSink(ByteSink &other)
{
    if (other.m_failed) {
        fail();
        return false;
    }
    // This sink's buffer is dropped here, which is why it must hold no bytes and be no larger than
    // the one it takes.
    if (m_length == 0 && !m_failed && m_capacity <= other.m_capacity) {
        // Nothing to keep and no room reserved beyond the other's: take its
        // buffer instead of copying (large program streams move this way).
        *this = std::move(other);
        other.release();
        return true;
    }
    // On success, other ends empty on both paths.
    if (!append(other.m_data, other.m_length))
        return false;
    other.release();
    return true;
}

// Commits bytes written into the spare room after reserve(); n must fit in the room that reserve
// left.
bool ByteSink::commit(size_t n)
{
    if (m_failed || n > m_capacity - m_length)
        return false;
    m_length += n;
    return true;
}

// ------------------------------------------------------------- ByteSourceSet

bool ByteSourceSet::init(const uint8_t *bytes, size_t length)
{
    // Layout: magic, count, then count lengths, all varints, and then the streams back to back.
    ByteSource header(bytes, length);
    uint32_t magic, count;
    if (!header.readVarint32(magic) || magic != kStreamSetMagic)
        return false;
    if (!header.readVarint32(count) || count > kMaxStreams)
        return false;
    // count was bounded just above, so this stack array holds every length.
    uint32_t lengths[kMaxStreams];
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!header.readVarint32(lengths[i]))
            return false;
        // The total is summed in 64 bits so it cannot wrap, and it must equal exactly the bytes
        // after the header.
        total += lengths[i];
    }
    if (total != header.remaining())
        return false;
    const uint8_t *p = header.current();
    // Sources past count are set empty, so each of the kMaxStreams slots is valid to read.
    for (uint32_t i = 0; i < kMaxStreams; ++i) {
        const size_t n = i < count ? lengths[i] : 0;
        m_sources[i].set(p, n);
        p += n;
    }
    m_count = count;
    return true;
}

bool ByteSourceSet::initFromSource(ByteSource &source)
{
    if (!init(source.current(), source.remaining()))
        return false;
    // On success the whole source counts as read.
    source.skip(source.remaining());
    return true;
}

bool ByteSourceSet::readSet(ByteSourceSet &child)
{
    // Sources beyond the count are empty, so a child stream there can only
    // have length 0.
    ByteSource header = m_sources[0];
    uint32_t n;
    if (!header.readVarint32(n) || n > kMaxStreams)
        return false;
    uint32_t lengths[kMaxStreams];
    for (uint32_t j = 0; j < n; ++j) {
        if (!header.readVarint32(lengths[j]))
            return false;
    }
    ByteSource parents[kMaxStreams];
    for (uint32_t j = 0; j < kMaxStreams; ++j)
        parents[j] = m_sources[j];
    // The child's stream 0 bytes follow its count and lengths inside parent stream 0.
    parents[0] = header;
    ByteSource children[kMaxStreams];
    for (uint32_t j = 0; j < n; ++j) {
        if (lengths[j] > parents[j].remaining())
            return false;
        children[j].set(parents[j].current(), lengths[j]);
        parents[j].skip(lengths[j]);
    }
    for (uint32_t j = 0; j < kMaxStreams; ++j) {
        m_sources[j] = parents[j];
        child.m_sources[j] = children[j];
    }
    // The child gets all kMaxStreams streams; the ones past n are empty.
    child.m_count = kMaxStreams;
    return true;
}

bool ByteSourceSet::empty() const
{
    // Only the first m_count sources are checked.
    for (uint32_t i = 0; i < m_count; ++i) {
        if (!m_sources[i].fullyConsumed())
            return false;
    }
    return true;
}

// --------------------------------------------------------------- ByteSinkSet

bool ByteSinkSet::writeSet(ByteSinkSet &child)
{
    // n is one past the last nonempty child sink, so trailing empty sinks are left out. Children 0
    // and 2 nonempty give n = 3, with a 0 recorded for stream 1.
    uint32_t n = 0;
    for (uint32_t j = 0; j < kMaxStreams; ++j) {
        if (child.m_sinks[j].failed())
            return false;
        if (!child.m_sinks[j].empty())
            n = j + 1;
    }
    bool ok = m_sinks[0].appendSizeVarint32(n);
    for (uint32_t j = 0; j < n; ++j)
        ok = ok && m_sinks[0].appendSizeVarint32(child.m_sinks[j].length());
    for (uint32_t j = 0; j < n; ++j)
        ok = ok && m_sinks[j].appendSink(child.m_sinks[j]);
    return ok;
}

bool ByteSinkSet::writeHeader(ByteSink &header) const
{
    // This writes the layout that ByteSourceSet::init reads back.
    bool ok = header.appendVarint32(kStreamSetMagic) && header.appendSizeVarint32(m_count);
    for (uint32_t i = 0; i < m_count; ++i)
        ok = ok && !m_sinks[i].failed() && header.appendSizeVarint32(m_sinks[i].length());
    return ok;
}

bool ByteSinkSet::copyTo(ByteSink &target)
{
    ByteSink header;
    size_t total = 0;
    for (uint32_t i = 0; i < m_count; ++i)
        total += m_sinks[i].length();
    // Reserving the whole size first lets each appendSink copy into room already there. The header
    // goes first, ahead of the streams.
    bool ok = writeHeader(header) && target.reserve(target.length() + header.length() + total) &&
              target.appendSink(header);
    for (uint32_t i = 0; i < m_count; ++i)
        ok = ok && target.appendSink(m_sinks[i]);
    // The sinks are released even when an earlier step failed.
    for (uint32_t i = 0; i < m_count; ++i)
        m_sinks[i].release();
    return ok;
}

// ---------------------------------------------------------- contentChecksum

uint32_t contentChecksum(const uint8_t *bytes, size_t length)
{
    // zlib's CRC-32 ends with the final XOR that this checksum leaves out.
    return ~static_cast<uint32_t>(crc32_z(0, bytes, length));
}

// ---------------------------------------------------------------- MappedFile

bool MappedFile::open(const std::string &path)
{
    // Closing first lets open() be called again on the same object.
    close();
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    struct stat st;
    // Empty files are rejected, since a zero-length mmap fails, and so are sizes that do not fit
    // size_t.
    if (::fstat(m_fd, &st) != 0 || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
        close();
        return false;
    }
    m_fileSize = static_cast<size_t>(st.st_size);
    void *mapping = ::mmap(nullptr, m_fileSize, PROT_READ, MAP_SHARED, m_fd, 0);
    if (mapping == MAP_FAILED) {
        close();
        return false;
    }
    m_mapping = mapping;
    m_mappedLength = m_fileSize;
    return true;
}

void MappedFile::releasePages()
{
    // On this read-only shared mapping, the dropped pages are read back from the file the next
    // time they are touched.
    if (m_mapping)
        ::madvise(m_mapping, m_mappedLength, MADV_DONTNEED);
}

void MappedFile::close()
{
    if (m_mapping)
        ::munmap(m_mapping, m_mappedLength);
    if (m_fd >= 0)
        ::close(m_fd);
    // These are reset so that a second close(), or the destructor after open failed, touches
    // nothing.
    m_mapping = nullptr;
    m_mappedLength = 0;
    m_fileSize = 0;
    m_fd = -1;
}

// ------------------------------------------------------------ writeWholeFile

size_t writeWholeFile(const std::string &path, const uint8_t *bytes, size_t length, bool *complete)
{
    // false is set first, so every early return reports an incomplete write.
    if (complete)
        *complete = false;
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 0;
    size_t written = length ? std::fwrite(bytes, 1, length, file) : 0;
    // Buffered data is written at fclose, so if fclose fails the call reports nothing written.
    if (std::fclose(file) != 0)
        written = 0;
    if (complete)
        *complete = written == length;
    return written;
}

} // namespace vm3patching
