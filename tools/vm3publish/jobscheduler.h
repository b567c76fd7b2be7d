#pragma once
// Hands the packing and patching jobs of a release to worker threads, largest
// first, so that the estimated peak memory of the jobs running at once stays
// within a budget. A job whose estimate exceeds the budget runs lean (its
// parallel steps one after the other, which needs less memory) when that
// needs less; if even that exceeds the budget, it runs with no other job
// beside it.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class JobScheduler
{
public:
    // peaks: each job's estimate as it runs normally; leanPeaks (empty: the
    // same) as it runs lean.
    JobScheduler(std::vector<uint64_t> peaks, uint64_t budget, const std::vector<uint64_t> &leanPeaks = {});

    // The next job to run, or -1 once every job was handed out or after
    // cancel(). Waits while no job left fits beside the running ones.
    int take();
    void finish(int job);
    void cancel();

    // Its normal estimate is over the budget and the lean one is smaller: it
    // is to be run lean.
    bool runsLean(int job) const { return m_lean[static_cast<size_t>(job)]; }
    // More than the budget even as it runs: such a job runs alone.
    bool runsAlone(int job) const { return m_peaks[static_cast<size_t>(job)] > m_budget; }
    // What the job is planned with: its lean estimate when it runs lean.
    uint64_t plannedPeak(int job) const { return m_peaks[static_cast<size_t>(job)]; }
    // The most the running jobs' estimates added up to at one time.
    uint64_t highestEstimate() const;

private:
    std::vector<uint64_t> m_peaks;
    std::vector<bool> m_lean;
    const uint64_t m_budget;
    std::vector<size_t> m_order; // jobs not yet handed out, largest first
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_inUse = 0;
    uint64_t m_highest = 0;
    int m_running = 0;
    bool m_cancelled = false;
};
