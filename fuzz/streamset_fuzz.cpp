// Stream set parsing, flat and nested. A parsed set is written back with
// the sink-set writers and must parse to the same streams; every nested
// child read is written into a fresh parent and must read back the same.
#include "fuzzseeds.h"
#include "streams.h"

#include <cstdlib>
#include <cstring>

using namespace vm3patching;

namespace {

using namespace fuzzseeds;

ByteSinkSet setOf(const std::vector<std::string> &streams)
{
    ByteSinkSet set(uint32_t(streams.size()));
    for (uint32_t i = 0; i < set.count(); ++i)
        set.sink(i).append(streams[i].data(), streams[i].size());
    return set;
}

Bytes blobOf(ByteSinkSet &set)
{
    ByteSink blob;
    if (!set.copyTo(blob))
        std::abort();
    return bytesOf(blob);
}

bool sameBytes(const ByteSource &a, const ByteSource &b)
{
    return a.remaining() == b.remaining() &&
           (a.remaining() == 0 || std::memcmp(a.current(), b.current(), a.remaining()) == 0);
}

void checkFlatRoundTrip(const ByteSourceSet &set)
{
    if (set.count() != kMaxStreams)
        return; // a sink set always writes ten streams
    ByteSinkSet sinks;
    for (uint32_t i = 0; i < kMaxStreams; ++i)
        sinks.sink(i).append(set.source(i).current(), set.source(i).remaining());
    ByteSink blob;
    ByteSourceSet back;
    if (!sinks.copyTo(blob) || !back.init(blob.data(), blob.length()))
        std::abort();
    for (uint32_t i = 0; i < kMaxStreams; ++i) {
        if (!sameBytes(set.source(i), back.source(i)))
            std::abort();
    }
}

void checkNestedRoundTrip(const ByteSourceSet &child)
{
    ByteSinkSet parent, copy;
    for (uint32_t i = 0; i < kMaxStreams; ++i)
        copy.sink(i).append(child.source(i).current(), child.source(i).remaining());
    ByteSink blob;
    ByteSourceSet parsed, back;
    if (!parent.writeSet(copy) || !parent.copyTo(blob) || !parsed.init(blob.data(), blob.length()) ||
        !parsed.readSet(back) || !parsed.empty())
        std::abort();
    for (uint32_t i = 0; i < kMaxStreams; ++i) {
        if (!sameBytes(child.source(i), back.source(i)))
            std::abort();
    }
}

} // namespace

// No streams, three flat ones, and two children nested in one set.
std::vector<Bytes> fuzzSeeds()
{
    ByteSinkSet none = setOf({}), three = setOf({"a", "bc", ""});
    ByteSinkSet nested, first = setOf({"c0", "", "c2"}), second = setOf({"", "d1"});
    if (!nested.writeSet(first) || !nested.writeSet(second))
        std::abort();
    return {blobOf(none), blobOf(three), blobOf(nested)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSourceSet set;
    if (!set.init(data, size))
        return 0;
    checkFlatRoundTrip(set);
    for (int children = 0; children < 64; ++children) {
        ByteSourceSet child;
        const ByteSourceSet before = set;
        if (!set.readSet(child)) {
            for (uint32_t i = 0; i < kMaxStreams; ++i) {
                if (set.source(i).current() != before.source(i).current())
                    std::abort(); // a failed nested read moved the parent
            }
            break;
        }
        checkNestedRoundTrip(child);
    }
    return 0;
}
