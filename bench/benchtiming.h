#pragma once
// Timing for benchmarks that compare a contender with a reference measured in
// the same run and print their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Best wall-clock and best CPU time (user + system of this thread, which
// includes page faults) over the iterations; CPU time is the steadier figure
// on a shared machine.
struct Best {
    double wall = 1e9;
    double cpu = 1e9;
};

inline double threadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Runs body once and keeps its times in best where they are better; returns
// the wall-clock time of this run.
template <typename F>
double measure(Best &best, F body)
{
    const double cpuStart = threadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best.wall = std::min(best.wall, took.count());
    best.cpu = std::min(best.cpu, threadCpuSeconds() - cpuStart);
    return took.count();
}

// Every iteration of a manual-time benchmark, each processing bytes.
template <typename F>
void timed(benchmark::State &state, Best &best, size_t bytes, F body)
{
    for (auto _ : state)
        state.SetIterationTime(measure(best, body));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The settings of a benchmark that reports the times timed() measured, in
// milliseconds: BENCHMARK(f)->Apply(manualMilliseconds)->Iterations(n).
inline void manualMilliseconds(benchmark::internal::Benchmark *benchmark)
{
    benchmark->UseManualTime()->Unit(benchmark::kMillisecond);
}

// Runs the benchmarks the command line selects, after prepare() has built
// what they share, so that no timing includes it.
template <typename F>
void runBenchmarks(int *argc, char **argv, F prepare)
{
    benchmark::Initialize(argc, argv);
    prepare();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

// "<label> <r> by CPU time, <r> by wall time<suffix>" for a / b.
inline void printRatio(const char *label, const Best &a, const Best &b, int decimals, const char *suffix = "")
{
    std::printf("%s %.*f by CPU time, %.*f by wall time%s\n", label, decimals, a.cpu / b.cpu, decimals, a.wall / b.wall,
                suffix);
}
