// Applying a method-0 difference that produces 200 MB; prints MB/s and the
// ratio to a plain memory copy of the output size (target: within 4x).
#include "benchtiming.h"
#include "difference.h"
#include "differencewriter.h"
#include "streams.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using namespace vm3patching;

namespace {

constexpr size_t kSize = 200u << 20;
constexpr size_t kRun = 1u << 20; // bytes copied per control triple
constexpr size_t kInsert = 256;   // extra bytes after each copy

struct Fixture {
    std::vector<uint8_t> old;
    std::vector<uint8_t> diff;
    size_t newSize = 0;
};

// Old data is random; the new data copies it in 1 MB runs with sparse
// changes (as in a rebuilt file) and inserts 256 new bytes after each run,
// walking the old data once from front to back.
const Fixture &fixture()
{
    static Fixture f = [] {
        Fixture f;
        std::mt19937 rng(7);
        f.old.resize(kSize);
        for (auto &b : f.old)
            b = uint8_t(rng());
        DifferenceStreams streams;
        std::vector<uint8_t> diffBytes(kRun), extra(kInsert);
        size_t produced = 0;
        size_t oldPos = 0;
        while (produced < kSize) {
            const size_t copy = std::min(kRun, std::min(kSize - produced, kSize - oldPos));
            const size_t insert = std::min(kInsert, kSize - produced - copy);
            std::fill(diffBytes.begin(), diffBytes.end(), 0);
            for (size_t i = 0; i < copy; i += 97)
                diffBytes[i] = uint8_t(rng());
            for (size_t i = 0; i < insert; ++i)
                extra[i] = uint8_t(rng());
            const size_t next = std::min(oldPos + copy, kSize - 1);
            if (!streams.control.appendSignedVarint32(int32_t(copy)) ||
                !streams.control.appendSignedVarint32(int32_t(insert)) ||
                !streams.control.appendSignedVarint32(int32_t(next) - int32_t(oldPos + copy)) ||
                !streams.diff.append(diffBytes.data(), copy) || !streams.extra.append(extra.data(), insert))
                std::abort();
            oldPos = next;
            produced += copy + insert;
        }
        f.newSize = produced;
        ByteSink diff;
        if (!writeDifferenceStreams(COMPRESSION_NONE, streams, produced, diff))
            std::abort();
        f.diff.assign(diff.data(), diff.data() + diff.length());
        return f;
    }();
    return f;
}

Best g_apply, g_copy, g_copyWarm;

void BM_ApplyDifference(benchmark::State &state)
{
    const Fixture &f = fixture();
    timed(state, g_apply, f.newSize, [&] {
        ByteSource old(f.old.data(), f.old.size());
        ByteSource diff(f.diff.data(), f.diff.size());
        ByteSink out;
        if (!applyDifference(old, diff, out, false) || out.length() != f.newSize)
            std::abort();
        benchmark::DoNotOptimize(out.data());
    });
}

// A copy into freshly allocated memory, as the difference's output is.
void BM_MemcpyFresh(benchmark::State &state)
{
    const Fixture &f = fixture();
    timed(state, g_copy, f.newSize, [&] {
        uint8_t *out = static_cast<uint8_t *>(std::malloc(f.newSize));
        std::memcpy(out, f.old.data(), f.newSize);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        std::free(out);
    });
}

// A copy into memory that is already mapped: the bare bandwidth figure.
void BM_MemcpyWarm(benchmark::State &state)
{
    const Fixture &f = fixture();
    std::vector<uint8_t> out(f.newSize);
    timed(state, g_copyWarm, f.newSize, [&] {
        std::memcpy(out.data(), f.old.data(), f.newSize);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    });
}

BENCHMARK(BM_ApplyDifference)->Apply(manualMilliseconds)->Iterations(5);
BENCHMARK(BM_MemcpyFresh)->Apply(manualMilliseconds)->Iterations(5);
BENCHMARK(BM_MemcpyWarm)->Apply(manualMilliseconds)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    runBenchmarks(&argc, argv, fixture);
    const double mb = double(fixture().newSize) / (1 << 20);
    std::printf("apply method-0 difference: %.0f MB/s by wall time, %.0f MB/s by CPU time\n", mb / g_apply.wall,
                mb / g_apply.cpu);
    printRatio("apply / memcpy into fresh memory:", g_apply, g_copy, 2, " (target <= 4)");
    printRatio("apply / memcpy into mapped memory:", g_apply, g_copyWarm, 2);
    return 0;
}
