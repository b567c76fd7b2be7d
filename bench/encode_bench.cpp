// The transform step of an ensemble patch (detection, disassembly, label
// trimming, encoding, writing the program's streams) on real multi-megabyte
// libraries, against SHA-512 over the same bytes in the same run; prints the
// ratio per library (target: the transform at most 3x the hash).
#include "benchtiming.h"
#include "patchstatus.h"
#include "streams.h"
#include "transformationpatcher.h"

#include <QCryptographicHash>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace vm3patching;

namespace {

struct Library {
    const char *name;
    const char *path;
};

// One library per reader family that Debian's packages provide.
const Library kLibraries[] = {
    {"qt5core-elf64", "/usr/lib/x86_64-linux-gnu/libQt5Core.so.5"},
    {"libstdc++-pe64", "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll"},
    {"libgfortran-pe32", "/usr/lib/gcc/i686-w64-mingw32/12-win32/libgfortran-5.dll"},
    {"libstdc++-armhf", "/usr/arm-linux-gnueabihf/lib/libstdc++.so.6.0.30"},
};

// Function-local static map from library name to the file's bytes. main fills it before any
// benchmark runs, and encode and hash only read entries whose names main has already inserted.
std::map<std::string, std::vector<uint8_t>> &contents()
{
    static std::map<std::string, std::vector<uint8_t>> files;
    return files;
}

// One Best per library name. An entry that no timed run touches keeps the default 1e9 times, which
// main uses to spot filtered-out benchmarks.
std::map<std::string, Best> g_encode, g_hash;

// Each iteration transforms the whole library into a fresh ByteSinkSet and aborts on any status
// other than STATUS_OK. DoNotOptimize on one of the program's sinks keeps the result from being
// optimised away.
void encode(benchmark::State &state, const std::string &name)
{
    const std::vector<uint8_t> &bytes = contents()[name];
    timed(state, g_encode[name], bytes.size(), [&] {
        ByteSinkSet program;
        if (encodeExecutable(bytes.data(), bytes.size(), &program) != STATUS_OK)
            std::abort();
        benchmark::DoNotOptimize(program.sink(1).data());
    });
}

void hash(benchmark::State &state, const std::string &name)
{
    const std::vector<uint8_t> &bytes = contents()[name];
    // fromRawData wraps the bytes without copying them, so the timing covers only the SHA-512
    // pass.
    timed(state, g_hash[name], bytes.size(), [&] {
        const QByteArray digest = QCryptographicHash::hash(
            QByteArray::fromRawData(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())),
            QCryptographicHash::Sha512);
        benchmark::DoNotOptimize(digest.data());
    });
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Benchmarks are registered after Initialize, so the command-line filter still applies when
    // RunSpecifiedBenchmarks runs. A missing or empty file reads as no bytes and is skipped.
    for (const Library &library : kLibraries) {
        std::ifstream in(library.path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty()) {
            std::printf("%s: %s not installed, skipped\n", library.name, library.path);
            continue;
        }
        std::printf("%s: %s, %.1f MB\n", library.name, library.path, double(bytes.size()) / 1e6);
        contents()[library.name] = std::move(bytes);
        const std::string name = library.name;
        // name is passed as an extra argument, and each run forwards it to encode or hash.
        benchmark::RegisterBenchmark(("BM_Encode/" + name).c_str(), encode, name)
            ->Apply(manualMilliseconds)
            ->Iterations(5);
        benchmark::RegisterBenchmark(("BM_Sha512/" + name).c_str(), hash, name)
            ->Apply(manualMilliseconds)
            ->Iterations(5);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto &entry : contents()) {
        const Best &e = g_encode[entry.first], &h = g_hash[entry.first];
        // Both entries must have been timed. Otherwise one still holds the default 1e9 and that
        // library's ratio is not printed.
        if (e.cpu == Best().cpu || h.cpu == Best().cpu)
            continue; // filtered out
        char label[64];
        // The name is padded to 18 columns so that the ratios line up. snprintf cuts the label at
        // 63 characters.
        std::snprintf(label, sizeof label, "encode / SHA-512 %-18s", entry.first.c_str());
        printRatio(label, e, h, 2, " (target <= 3)");
    }
    return 0;
}
