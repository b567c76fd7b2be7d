// Applying an ensemble patch between two real builds of a 23 MB library
// (mingw's libstdc++ for win32 and posix threads) with `vm3patch apply` in a
// child process: time, and peak memory relative to old + new + patch sizes.
// The patch is made here from its parts: the new library's encoded program
// and a final difference that takes the re-assembled library as it is.
#include "disassembler.h"
#include "ensemblefixtures.h"
#include "executablefixtures.h"
#include "streams.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vm3patching;

using namespace patchtest;

namespace {

const char *kOld = "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll";
const char *kNew = "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++-6.dll";

// Wall time from just before fork to after the child is reaped, the child's peak resident size as
// wait4 reports it, and the exit status, or -1 when the child did not exit normally.
struct Run {
    double seconds;
    long peakKb;
    int exitStatus;
};

// Forks and runs "tool apply old patch new" in the child. If execl fails, the child exits with
// 127, so the caller sees a nonzero status. The measured time includes fork and exec.
Run runApply(const std::string &tool, const std::string &oldPath, const std::string &patchPath,
             const std::string &newPath)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execl(tool.c_str(), tool.c_str(), "apply", oldPath.c_str(), patchPath.c_str(), newPath.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {took.count(), usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string g_tool;
std::string g_old, g_patch, g_new;
size_t g_oldSize = 0, g_newSize = 0, g_patchSize = 0;
// Largest peak over all iterations, so the report shows the worst run.
long g_peakKb = 0;

void BM_VmPatchApply(benchmark::State &state)
{
    // Every iteration starts a new process. A nonzero exit aborts the benchmark, and the time from
    // runApply is reported as manual time.
    for (auto _ : state) {
        const Run run = runApply(g_tool, g_old, g_patch, g_new);
        if (run.exitStatus != 0)
            std::abort();
        g_peakKb = std::max(g_peakKb, run.peakKb);
        state.SetIterationTime(run.seconds);
    }
}

BENCHMARK(BM_VmPatchApply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    const std::string self = argv[0];
    // The tool is found relative to the directory of argv[0]. With no slash in argv[0], rfind
    // returns npos, npos + 1 wraps to 0, and the path becomes "../patching/vm3patch" relative to
    // the working directory.
    g_tool = self.substr(0, self.rfind('/') + 1) + "../patching/vm3patch";
    const Bytes oldFile = readFile(kOld), newFile = readFile(kNew);
    // Missing libraries or a missing tool print what is needed and return 0, so the benchmark is
    // skipped rather than failed.
    if (oldFile.empty() || newFile.empty() || access(g_tool.c_str(), X_OK) != 0) {
        std::printf("needs %s, %s and %s\n", kOld, kNew, g_tool.c_str());
        return 0;
    }
    std::unique_ptr<Disassembler> reader = detectDisassembler(newFile.data(), newFile.size());
    EnsemblePatchParts parts = wholeFilePatch(oldFile, reader->kind(), newFile, reader->length());
    const Bytes patch = ensemblePatch(parts);

    // The temporary directory holds the patch and the output. The old library is read in place.
    TempDir dir;
    g_old = kOld;
    g_patch = dir.path("patch");
    g_new = dir.path("new");
    writeFile(g_patch, patch);
    g_oldSize = oldFile.size();
    g_newSize = newFile.size();
    g_patchSize = patch.size();
    std::printf("old %.1f MB, new %.1f MB, patch %.1f MB\n", g_oldSize / 1e6, g_newSize / 1e6, g_patchSize / 1e6);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The output of the last iteration must equal the new library byte for byte, or the run
    // returns 1.
    if (readFile(g_new) != newFile) {
        std::printf("the applied patch did not give the new library\n");
        return 1;
    }
    // The sizes are converted to kilobytes to match ru_maxrss. For example, a 92 MB peak against
    // 46 MB of inputs prints 2.00.
    const double inputs = double(g_oldSize + g_newSize + g_patchSize) / 1024.0;
    std::printf("vm3patch apply peak memory: %.1f MB = %.2f x (old + new + patch)\n", g_peakKb / 1024.0,
                double(g_peakKb) / inputs);
    return 0;
}
