// Decoding a 100 MB plain container against decoding the same LZMA2 payload
// with liblzma alone; prints the ratio (target: at most 1.10).
#include "benchtiming.h"
#include "container.h"
#include "containerwriter.h"
#include "streams.h"

#include <benchmark/benchmark.h>
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vm3patching;

namespace {

constexpr size_t kSize = 100u << 20;
constexpr uint32_t kDictSize = 1u << 24;

struct Fixture {
    std::vector<uint8_t> container;
    size_t payloadOffset = 0; // where the raw LZMA2 stream starts
    std::string path;
};

// Text-like records mixed with binary runs: compresses about as well as a
// typical installed file, so the decoder does realistic work per byte.
std::vector<uint8_t> makeData()
{
    std::mt19937 rng(42);
    std::vector<std::string> words;
    for (int i = 0; i < 4000; ++i) {
        std::string w;
        const int n = 3 + int(rng() % 9);
        for (int k = 0; k < n; ++k)
            w.push_back(char('a' + rng() % 26));
        words.push_back(w);
    }
    std::vector<uint8_t> data;
    data.reserve(kSize);
    while (data.size() < kSize) {
        if (rng() % 4 == 0) {
            for (int k = 0; k < 64; ++k)
                data.push_back(uint8_t(rng()));
        } else {
            for (int k = 0; k < 12; ++k) {
                const std::string &w = words[rng() % (rng() % 8 == 0 ? words.size() : 200)];
                data.insert(data.end(), w.begin(), w.end());
                data.push_back(' ');
            }
            data.push_back('\n');
        }
    }
    data.resize(kSize);
    return data;
}

// Where the raw LZMA2 stream starts: behind magic, checksum and directive,
// the block's properties byte and its unpacked size.
size_t rawStreamOffset(const std::vector<uint8_t> &container)
{
    ByteSource header(container.data(), container.size());
    uint32_t field = 0;
    uint8_t properties = 0;
    for (int i = 0; i < 3; ++i) {
        if (!header.readVarint32(field))
            std::abort();
    }
    if (!header.readByte(properties) || !header.readVarint32(field) || field != kSize)
        std::abort();
    return header.position();
}

const Fixture &fixture()
{
    static Fixture f = [] {
        Fixture f;
        const std::vector<uint8_t> data = makeData();
        // The fastest preset: what is measured is decoding, and the
        // strongest would take minutes to make the fixture.
        ByteSink container;
        if (!writeContainerFrame(contentChecksum(data.data(), data.size()), PREPROCESS_NONE, data.data(), data.size(),
                                 container, kDictSize, ProgressSpan(), Lzma2Effort::Fastest))
            std::abort();
        f.container.assign(container.data(), container.data() + container.length());
        f.payloadOffset = rawStreamOffset(f.container);
        char path[] = "/tmp/vm3benchXXXXXX";
        const int fd = mkstemp(path);
        close(fd);
        f.path = path;
        FILE *file = std::fopen(path, "wb");
        std::fwrite(f.container.data(), 1, f.container.size(), file);
        std::fclose(file);
        std::printf("fixture: %zu MB decoded, %zu MB container\n", kSize >> 20, f.container.size() >> 20);
        return f;
    }();
    return f;
}

Best g_bare, g_container, g_file;

void bareDecode()
{
    const Fixture &f = fixture();
    uint8_t *out = static_cast<uint8_t *>(std::malloc(kSize));
    lzma_options_lzma options{};
    options.dict_size = kDictSize;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    size_t inPos = f.payloadOffset, outPos = 0;
    if (lzma_raw_buffer_decode(filters, nullptr, f.container.data(), &inPos, f.container.size(), out, &outPos, kSize) !=
            LZMA_OK ||
        outPos != kSize)
        std::abort();
    benchmark::DoNotOptimize(out);
    std::free(out);
}

void containerDecode()
{
    const Fixture &f = fixture();
    ByteSink out;
    if (!decodeContainer(f.container.data(), f.container.size(), out))
        std::abort();
    benchmark::DoNotOptimize(out.data());
}

void containerFileDecode()
{
    const Fixture &f = fixture();
    if (!decodeContainerFile(f.path, f.path + ".out"))
        std::abort();
}

void BM_BareLzma2Decode(benchmark::State &state)
{
    timed(state, g_bare, kSize, bareDecode);
}
void BM_ContainerDecodeInMemory(benchmark::State &state)
{
    timed(state, g_container, kSize, containerDecode);
}
void BM_ContainerDecodeFile(benchmark::State &state)
{
    timed(state, g_file, kSize, containerFileDecode);
}

BENCHMARK(BM_BareLzma2Decode)->Apply(manualMilliseconds)->Iterations(3);
BENCHMARK(BM_ContainerDecodeInMemory)->Apply(manualMilliseconds)->Iterations(3);
BENCHMARK(BM_ContainerDecodeFile)->Apply(manualMilliseconds)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    runBenchmarks(&argc, argv, fixture);
    // The machine's load drifts between the benchmark groups above; rounds
    // that alternate the contenders give the best times a fair chance each.
    for (int round = 0; round < 3; ++round) {
        measure(g_bare, bareDecode);
        measure(g_container, containerDecode);
        measure(g_file, containerFileDecode);
    }
    unlink((fixture().path + ".out").c_str());
    printRatio("container decode / bare LZMA2 decode:", g_container, g_bare, 3, " (target <= 1.10)");
    printRatio("container file decode incl. mapping and output write / bare decode:", g_file, g_bare, 3);
    unlink(fixture().path.c_str());
    return 0;
}
