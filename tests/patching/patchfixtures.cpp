/*
 * Builds byte blobs for the patching tests by running the library's own writers and readers,
 * calling std::abort whenever a writer or header read fails, so a broken fixture stops the test
 * run instead of yielding partial bytes. LogCapture and the file-local collect function share one
 * mutex-guarded entry list, which the constructor empties before registering collect with
 * PatchLog.
 */
#include "patchfixtures.h"

#include "containerwriter.h"
#include "differencewriter.h"
#include "lzma2blockwriter.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>

using namespace vm3patching;

namespace patchtest {

Bytes lzma2Block(const Bytes &data)
{
    ByteSink block;
    if (!writeLzma2Block(data.data(), data.size(), block))
        std::abort();
    return bytesOf(block);
}

Bytes lzma2Block(const Bytes &data, uint8_t properties, uint32_t declaredSize)
{
    // The block is written once and its header parsed, so only the compressed body after the
    // properties byte and size varint is reused below.
    const Bytes written = lzma2Block(data);
    ByteSource header(written.data(), written.size());
    uint8_t writtenProperties = 0;
    uint32_t writtenSize = 0;
    if (!header.readByte(writtenProperties) || !header.readVarint32(writtenSize))
        std::abort();
    // The body is kept byte for byte, so the declared size can disagree with what it actually
    // decodes to.
    return Bytes{properties} + varint32(declaredSize) + Bytes(header.current(), header.end());
}

Bytes lzma2BlockDeclaring(const Bytes &data, uint32_t declaredSize)
{
    const Bytes written = lzma2Block(data);
    // Byte 0 of a written block is its properties byte, so the block is written a second time only
    // to rebuild it with a new declared size.
    return lzma2Block(data, written.at(0), declaredSize);
}

Bytes varint32(uint32_t value)
{
    ByteSink out;
    out.appendVarint32(value);
    return bytesOf(out);
}

Bytes streamSet(const std::vector<Bytes> &streams)
{
    ByteSinkSet set(uint32_t(streams.size()));
    for (uint32_t i = 0; i < set.count(); ++i)
        set.sink(i).append(streams[i].data(), streams[i].size());
    ByteSink out;
    // Aborts when there are more than kMaxStreams streams or the set cannot be copied out.
    if (streams.size() > kMaxStreams || !set.copyTo(out))
        std::abort();
    return bytesOf(out);
}

Bytes bytesOf(const ByteSink &sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

Bytes difference(uint8_t method, uint32_t newSize, const std::vector<ControlTriple> &control, const Bytes &diff,
                 const Bytes &extra)
{
    DifferenceStreams streams;
    for (const ControlTriple &t : control) {
        // Each triple is written as three signed varints in the order copy, extra, seek.
        streams.control.appendSignedVarint32(t.copy);
        streams.control.appendSignedVarint32(t.extra);
        streams.control.appendSignedVarint32(t.seek);
    }
    streams.diff.append(diff.data(), diff.size());
    streams.extra.append(extra.data(), extra.size());
    ByteSink out;
    if (!writeDifferenceStreams(CompressionMethod(method), streams, newSize, out))
        std::abort();
    return bytesOf(out);
}

Bytes plainDifference(uint32_t newSize, const std::vector<ControlTriple> &control, const Bytes &diff,
                      const Bytes &extra)
{
    return difference(COMPRESSION_NONE, newSize, control, diff, extra);
}

Bytes differenceHeader(uint32_t newChecksum)
{
    ByteSink out;
    if (!writeDifferenceHeader(newChecksum, out))
        std::abort();
    return bytesOf(out);
}

Bytes containerFrame(uint32_t checksum, uint32_t directive, const Bytes &payload)
{
    ByteSink out;
    if (!writeContainerFrame(checksum, PreprocessDirective(directive), payload.data(), payload.size(), out))
        std::abort();
    return bytesOf(out);
}

Bytes plainContainer(const Bytes &data)
{
    Bytes out;
    if (!writeContainer(data.data(), data.size(), ContainerForm::PLAIN, out))
        std::abort();
    return out;
}

size_t headerFieldsEnd(const Bytes &file, size_t count)
{
    ByteSource header(file.data(), file.size());
    uint32_t field = 0;
    for (size_t i = 0; i < count; ++i) {
        // Aborts if the header holds fewer than count readable varints; count 0 returns offset 0.
        if (!header.readVarint32(field))
            std::abort();
    }
    return header.position();
}

Bytes withHeaderField(const Bytes &file, size_t index, uint32_t value)
{
    const size_t from = headerFieldsEnd(file, index), to = headerFieldsEnd(file, index + 1);
    // The new varint may encode to a different length than the one it replaces, so every byte
    // after it can shift.
    return Bytes(file.begin(), file.begin() + from) + varint32(value) + Bytes(file.begin() + to, file.end());
}

Bytes operator+(Bytes a, const Bytes &b)
{
    // a is taken by value, so the caller's left operand is never changed.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    // Only the low byte of each generator output is kept; the same seed always gives the same
    // bytes.
    for (auto &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

namespace {
std::mutex g_lock;
std::vector<std::pair<LogLevel, std::string>> g_entries;

void collect(LogLevel severity, const std::string &message)
{
    // The lock is needed because entries() copies the list under the same mutex.
    std::lock_guard<std::mutex> guard(g_lock);
    g_entries.emplace_back(severity, message);
}
} // namespace

LogCapture::LogCapture()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Entries from any earlier capture are dropped before collecting starts.
        g_entries.clear();
    }
    PatchLog::addDestination(collect);
}

LogCapture::~LogCapture()
{
    // Removes every PatchLog destination, not only collect.
    PatchLog::clearDestinations();
}

std::vector<std::pair<LogLevel, std::string>> LogCapture::entries() const
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_entries;
}

std::vector<std::string> LogCapture::messages() const
{
    std::vector<std::string> out;
    // Severities are dropped; contains compares whole messages exactly.
    for (const auto &e : entries())
        out.push_back(e.second);
    return out;
}

bool LogCapture::contains(const std::string &message) const
{
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}

} // namespace patchtest
