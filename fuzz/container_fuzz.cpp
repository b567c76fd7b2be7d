// Container decoding from memory: any input must be rejected or decoded
// without reading outside it, and a success must really match its checksum.
//
// Inputs starting with 0xFF (never the first byte of a container) carry a
// directive byte and a plain payload, which is compressed here into a
// container: mutations then reach the stream set, programs and difference
// inside instead of mostly breaking the compressed stream.
#include "container.h"
#include "containerwriter.h"
#include "fuzzseeds.h"
#include "lzmaioout.h"
#include "streams.h"

#include <cstdlib>

using namespace vm3patching;

namespace {

using namespace fuzzseeds;

Bytes wrap(uint8_t directive, const uint8_t *payload, size_t size)
{
    ByteSink container;
    // The checksum is right only for directive 1.
    if (!writeContainerFrame(contentChecksum(payload, size), PreprocessDirective(directive), payload, size, container))
        std::abort();
    return bytesOf(container);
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

Bytes container(const Bytes &file, ContainerForm form)
{
    Bytes out;
    if (!writeContainer(file.data(), file.size(), form, out))
        std::abort();
    return out;
}

// The container's header (magic, checksum, directive) and, when asked, the
// unpacked payload behind it.
Bytes headerOf(const Bytes &container, Bytes *payload = nullptr)
{
    ByteSource source(container.data(), container.size());
    uint32_t field = 0;
    for (int i = 0; i < 3; ++i) {
        if (!source.readVarint32(field))
            std::abort();
    }
    const Bytes header(container.begin(), container.begin() + long(source.position()));
    ByteSink unpacked;
    if (payload && Lzma2Block::decode(source, unpacked))
        *payload = bytesOf(unpacked);
    return header;
}

} // namespace

std::vector<Bytes> fuzzSeeds()
{
    Bytes text;
    for (int i = 0; i < 40; ++i)
        text = text + bytesOf("plain container payload ");
    std::vector<Bytes> seeds = {container(text, ContainerForm::PLAIN)};
    Bytes disassembledPayload;
    for (const Bytes &executable : executables()) {
        const Bytes written = container(executable, ContainerForm::DISASSEMBLED);
        seeds.push_back(written);
        Bytes payload;
        if (disassembledPayload.empty() && headerOf(written, &payload).back() == PREPROCESS_DISASSEMBLE)
            disassembledPayload = payload;
    }
    // An unknown directive behind a valid magic and checksum.
    Bytes directive3 = headerOf(seeds[0]);
    directive3.back() = 3;
    seeds.push_back(directive3);
    seeds.push_back(Bytes{0xFF, 0x02} + disassembledPayload);
    seeds.push_back(Bytes{0xFF, 0x01} + Bytes(text.begin(), text.begin() + 64));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= 2 && data[0] == 0xFF) {
        const Bytes container = wrap(data[1], data + 2, size - 2);
        decodeAndCheck(container.data(), container.size());
    } else {
        decodeAndCheck(data, size);
    }
    return 0;
}
