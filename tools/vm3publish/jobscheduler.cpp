/*
 * Hands job indices to worker threads while keeping the summed peak estimates of running jobs
 * within a budget. take blocks until some queued job fits, finish gives that job's peak back and
 * wakes the waiters, and cancel makes every later take return -1. All state is guarded by m_mutex.
 */
#include "jobscheduler.h"

#include <algorithm>
#include <utility>

JobScheduler::JobScheduler(std::vector<uint64_t> peaks, uint64_t budget, const std::vector<uint64_t> &leanPeaks)
    : m_peaks(std::move(peaks)), m_lean(m_peaks.size(), false), m_budget(budget)
{
    for (size_t i = 0; i < leanPeaks.size() && i < m_peaks.size(); ++i) {
        // A lean peak replaces the normal one only for a job over budget whose lean estimate is
        // smaller.
        if (m_peaks[i] > m_budget && leanPeaks[i] < m_peaks[i]) {
            m_peaks[i] = leanPeaks[i];
            m_lean[i] = true;
        }
    }
    m_order.resize(m_peaks.size());
    for (size_t i = 0; i < m_order.size(); ++i)
        m_order[i] = i;
    // Largest first, so that the last job to finish is a short one.
    std::stable_sort(m_order.begin(), m_order.end(), [&](size_t a, size_t b) { return m_peaks[a] > m_peaks[b]; });
}

int JobScheduler::take()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_cancelled || m_order.empty())
            return -1;
        const auto fits = std::find_if(m_order.begin(), m_order.end(), [&](size_t job) {
            // With nothing running, any job fits, so a job over budget still runs alone: with
            // budget 8 and peaks 10 and 3, the 10 runs first and the 3 waits until it finishes.
            return m_running == 0 || m_inUse + m_peaks[job] <= m_budget;
        });
        if (fits != m_order.end()) {
            const size_t job = *fits;
            m_order.erase(fits);
            m_inUse += m_peaks[job];
            m_highest = std::max(m_highest, m_inUse);
            ++m_running;
            return static_cast<int>(job);
        }
        m_changed.wait(lock);
    }
}

void JobScheduler::finish(int job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inUse -= m_peaks[static_cast<size_t>(job)];
        --m_running;
    }
    m_changed.notify_all();
}

void JobScheduler::cancel()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
    }
    m_changed.notify_all();
}

uint64_t JobScheduler::highestEstimate() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_highest;
}
