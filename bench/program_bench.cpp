// The program path of a 16 MB executable as the PE and Mach-O readers drive
// it (most bytes emitted one at a time, a reference every few bytes):
// listing, encoding, writing, reading and assembling, each in MB/s of the
// executable, plus the listing's memory per executable byte.
#include "assemblylisting.h"
#include "encodedprogram.h"
#include "patchstatus.h"
#include "streams.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

using namespace vm3patching;

namespace {

// Every benchmark reports iterations times this 16,777,216 bytes as processed, so each MB/s figure
// is measured against the executable's size, not the size of the listing or program.
constexpr size_t kSize = 16u << 20;
// Listing origin and the lowest reference target: targets are kOrigin plus a multiple of 64 below
// 60000, so they span 0x1000 to 0x3AA7C0 and at most 60000 distinct labels are shared by all
// references.
constexpr uint32_t kOrigin = 0x1000;

// Three arrays of kSize entries, indexed by file position.
struct Image {
    std::vector<uint8_t> bytes;
    // Per position: 0 plain byte, 1 rel32 field start, 2 abs32 field start.
    std::vector<uint8_t> kind;
    // The address a reference field points at; stays zero at plain positions.
    std::vector<uint32_t> target;
};

const Image &image()
{
    // Built once, on the first call, and reused by every benchmark, so generating 16 MB is never
    // repeated.
    static Image img = [] {
        Image im;
        // A fixed seed gives every run and every benchmark the same image.
        std::mt19937 rng(3);
        im.bytes.resize(kSize);
        im.kind.assign(kSize, 0);
        im.target.assign(kSize, 0);
        for (auto &b : im.bytes)
            b = static_cast<uint8_t>(rng());
        // Gaps of 16 to 47 bytes keep each 4-byte field clear of the next; p + 4 < kSize keeps the
        // field inside the image. Example: p = 16 and rng() % 32 = 5 give the next field at 37.
        // The mean gap of 31.5 makes about 530,000 references.
        for (size_t p = 16; p + 4 < kSize; p += 16 + rng() % 32) {
            // About one reference in three is absolute; the rest are relative.
            const bool abs = rng() % 3 == 0;
            im.kind[p] = abs ? 2 : 1;
            im.target[p] = kOrigin + static_cast<uint32_t>(rng() % 60000) * 64;
        }
        return im;
    }();
    return img;
}

// A reference consumes four positions, so the random bytes under it are never emitted; every other
// position is emitted as a single byte.
std::unique_ptr<AssemblyListing> makeListing()
{
    const Image &im = image();
    std::unique_ptr<AssemblyListing> listing(new AssemblyListing(WIN_32_X86));
    listing->setImageBase(0x400000);
    listing->emitOrigin(kOrigin);
    for (size_t p = 0; p < kSize;) {
        if (im.kind[p] == 1) {
            listing->emitRel32(listing->findOrMakeRel32Label(im.target[p]));
            p += 4;
        } else if (im.kind[p] == 2) {
            listing->emitAbs32(listing->findOrMakeAbs32Label(im.target[p]));
            p += 4;
        } else {
            listing->emitByte(im.bytes[p++]);
        }
    }
    // Runs after the last emit, so every reference has already been made.
    listing->emitPeRelocs();
    listing->assignLabelIndexes();
    return listing;
}

// The listing is a temporary that is destroyed once encoding returns; only the program is kept.
std::unique_ptr<EncodedProgram> makeProgram()
{
    std::unique_ptr<EncodedProgram> program;
    encodeListing(*makeListing(), &program);
    return program;
}

void BM_ListingEmit(benchmark::State &state)
{
    // Builds the image before timing, so the first iteration does not pay for it.
    image();
    size_t instructions = 0;
    for (auto _ : state) {
        std::unique_ptr<AssemblyListing> listing = makeListing();
        // Every iteration builds the same listing, so the count from the last one stands for all
        // of them.
        instructions = listing->instructionCount();
        benchmark::DoNotOptimize(listing.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    // Instructions are 24 bytes each; byte runs add one byte per byte.
    state.counters["listing_bytes_per_exe_byte"] = (24.0 * instructions + kSize) / kSize;
    state.counters["instructions"] = static_cast<double>(instructions);
}
BENCHMARK(BM_ListingEmit)->Unit(benchmark::kMillisecond);

void BM_EncodeListing(benchmark::State &state)
{
    // Built once before the loop, so only encoding is timed.
    std::unique_ptr<AssemblyListing> listing = makeListing();
    for (auto _ : state) {
        std::unique_ptr<EncodedProgram> program;
        if (encodeListing(*listing, &program) != STATUS_OK)
            state.SkipWithError("encode failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_EncodeListing)->Unit(benchmark::kMillisecond);

void BM_WriteProgram(benchmark::State &state)
{
    std::unique_ptr<EncodedProgram> program = makeProgram();
    for (auto _ : state) {
        // A fresh sink set for each iteration; copying it into one blob is part of the timed work.
        ByteSinkSet set;
        ByteSink blob;
        if (writeEncodedProgram(*program, &set) != STATUS_OK || !set.copyTo(blob))
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_WriteProgram)->Unit(benchmark::kMillisecond);

void BM_ReadProgram(benchmark::State &state)
{
    std::unique_ptr<EncodedProgram> program = makeProgram();
    ByteSinkSet set;
    ByteSink blob;
    // Serialised once before the loop; each iteration reads the same blob.
    writeEncodedProgram(*program, &set);
    set.copyTo(blob);
    for (auto _ : state) {
        ByteSourceSet sources;
        std::unique_ptr<EncodedProgram> read;
        if (!sources.init(blob.data(), blob.length()) || readEncodedProgram(&sources, &read) != STATUS_OK)
            state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    // The serialised size, for comparison with the 16 MB executable.
    state.counters["program_bytes"] = static_cast<double>(blob.length());
}
BENCHMARK(BM_ReadProgram)->Unit(benchmark::kMillisecond);

void BM_AssembleProgram(benchmark::State &state)
{
    std::unique_ptr<EncodedProgram> program = makeProgram();
    for (auto _ : state) {
        ByteSink out;
        if (assembleProgram(program.get(), &out) != STATUS_OK)
            state.SkipWithError("assemble failed");
        // Keeps the assembled output from being optimised away.
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_AssembleProgram)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
