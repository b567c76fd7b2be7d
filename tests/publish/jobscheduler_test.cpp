// The job scheduler of vm3publish hands out jobs largest first and never lets
// the estimates of the jobs running at once exceed the budget, except for a
// job that alone exceeds it, which then runs alone.
#include "jobscheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

namespace {

TEST(JobSchedulerTest, FillsTheBudgetLargestFirstAndWaitsForRoom)
{
    struct Case {
        const char *name;
        std::vector<uint64_t> peaks;
        uint64_t budget;
        std::vector<int> takenAtOnce; // what take() hands out before any job finishes
        int afterFirstFinishes;       // what a waiting take() gets once the first job finishes
        uint64_t highest;
    };
    const Case cases[] = {
        {"smaller jobs fill beside a big one", {100, 600, 300, 500}, 1000, {1, 2, 0}, 3, 1000},
        {"a job over the budget runs alone", {200, 1500}, 1000, {1}, 0, 1500},
        {"nothing fits beside", {700, 700, 700}, 1000, {0}, 1, 700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JobScheduler scheduler(c.peaks, c.budget);
        for (int expected : c.takenAtOnce)
            EXPECT_EQ(scheduler.take(), expected);
        std::future<int> waiting = std::async(std::launch::async, [&] { return scheduler.take(); });
        scheduler.finish(c.takenAtOnce.front());
        EXPECT_EQ(waiting.get(), c.afterFirstFinishes);
        EXPECT_EQ(scheduler.highestEstimate(), c.highest);
        for (size_t job = 0; job < c.peaks.size(); ++job)
            EXPECT_EQ(scheduler.runsAlone(static_cast<int>(job)), c.peaks[job] > c.budget);
    }
}

TEST(JobSchedulerTest, AJobOverTheBudgetRunsLeanWhereThatFits)
{
    struct Case {
        const char *name;
        std::vector<uint64_t> peaks;
        std::vector<uint64_t> leanPeaks;
        std::vector<bool> lean;
        std::vector<bool> alone;
        std::vector<int> takenAtOnce;
        int afterFinishing; // what a waiting take() gets once those finish
    };
    const Case cases[] = {
        // Planned at 700, the first leaves room for the second only.
        {"lean fits, beside a small job",
         {1500, 300, 200},
         {700, 300, 200},
         {true, false, false},
         {false, false, false},
         {0, 1},
         2},
        {"lean still over the budget: alone", {3000, 200}, {1200, 200}, {true, false}, {true, false}, {0}, 1},
        {"lean no smaller: as it is, alone", {1500, 200}, {1500, 200}, {false, false}, {true, false}, {0}, 1},
        // Within the budget, a job runs normally whatever its lean estimate.
        {"under the budget: never lean", {900, 100}, {400, 50}, {false, false}, {false, false}, {0, 1}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JobScheduler scheduler(c.peaks, 1000, c.leanPeaks);
        for (size_t job = 0; job < c.peaks.size(); ++job) {
            EXPECT_EQ(scheduler.runsLean(static_cast<int>(job)), c.lean[job]);
            EXPECT_EQ(scheduler.runsAlone(static_cast<int>(job)), c.alone[job]);
            EXPECT_EQ(scheduler.plannedPeak(static_cast<int>(job)), c.lean[job] ? c.leanPeaks[job] : c.peaks[job]);
        }
        for (int expected : c.takenAtOnce)
            EXPECT_EQ(scheduler.take(), expected);
        std::future<int> waiting = std::async(std::launch::async, [&] { return scheduler.take(); });
        for (int taken : c.takenAtOnce)
            scheduler.finish(taken);
        EXPECT_EQ(waiting.get(), c.afterFinishing);
        EXPECT_LE(scheduler.highestEstimate(), std::max<uint64_t>(1000, scheduler.plannedPeak(0)));
    }
}

TEST(JobSchedulerTest, CancelReleasesWaitingWorkers)
{
    JobScheduler scheduler({800, 800}, 1000);
    EXPECT_EQ(scheduler.take(), 0);
    std::future<int> waiting = std::async(std::launch::async, [&] { return scheduler.take(); });
    scheduler.cancel();
    EXPECT_EQ(waiting.get(), -1);
}

TEST(JobSchedulerTest, EveryJobIsHandedOutOnce)
{
    std::vector<uint64_t> peaks;
    for (uint64_t i = 0; i < 200; ++i)
        peaks.push_back((i * 7919) % 1300);
    JobScheduler scheduler(peaks, 1000);
    std::vector<int> runs(peaks.size(), 0);
    auto work = [&] {
        for (int job = scheduler.take(); job >= 0; job = scheduler.take()) {
            ++runs[static_cast<size_t>(job)];
            scheduler.finish(job);
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back(work);
    for (std::thread &worker : workers)
        worker.join();
    EXPECT_EQ(runs, std::vector<int>(peaks.size(), 1));
    EXPECT_LE(scheduler.highestEstimate(), 1299u);
}

} // namespace
