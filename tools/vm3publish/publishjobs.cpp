// Making the packed files and patches: from the cache, or on a pool of threads within the memory budget, with a progress bar.
#include "publisherimpl.h"

#include "backgroundjob.h"

#include "jobscheduler.h"
#include "packing.h"
#include "terminalprogress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <thread>

using vm3patching::ProgressCallback;

namespace {

// The kinds of output in the cache's keys.
const QString kPatchKind = "patch";
// Text-like files are gzipped and all others go into the container format; the kind names the form
// in cache keys.
const QString kGzipKind = "gzip";
const QString kContainerKind = "container";

// Any kind other than gzip gives Container; it is only called with the two packing kinds.
Packing packingOfKind(const QString &kind)
{
    return kind == kGzipKind ? Packing::Gzip : Packing::Container;
}

// A packing key depends only on the file's SHA-512, so identical content at different paths shares
// one entry. A patch key also includes the base's SHA-512, and the kind keeps the forms apart.
QString cacheKey(const Job &job, const QString &kind)
{
    if (job.patch)
        return OutputCache::key(kind, {job.patch->baseSha512, job.plan->file.sha512});
    return OutputCache::key(kind, {job.plan->file.sha512});
}

Output &outputOf(Job &job)
{
    return job.patch ? job.patch->output : job.plan->packed;
}

// Names a job in the warnings about jobs that ran alone.
QString describe(const Job &job)
{
    if (job.patch)
        return job.plan->file.path + ", its patch from " + job.patch->basePath;
    return job.plan->file.path + ", its packing";
}

} // namespace

// Makes every job's output into the staging section folder: first from the cache on this thread,
// then on worker threads under the scheduler's memory budget. Meanwhile this thread draws progress
// and watches for interrupts. The first job error, in job order, fails the run.
bool Publisher::Impl::runJobs()
{
    if (!createStaging())
        return false;
    // Every folder is made here, before any worker starts, because workers only write into
    // existing folders; once an interrupt removes the staging folder, nothing recreates it.
    for (const auto &plan : plans)
        QDir().mkpath(QFileInfo(sectionDir() + "/" + plan->file.path).absolutePath());
    std::vector<Job> jobs = planJobs();
    summary.outputs = static_cast<int>(jobs.size());

    std::vector<Job *> pending;
    for (Job &job : jobs) {
        // Cache lookups run one after another before any worker starts; only the jobs they miss
        // are scheduled.
        if (takeFromCache(job))
            ++summary.reused;
        else
            pending.push_back(&job);
    }
    std::vector<uint64_t> peaks, leanPeaks;
    for (const Job *job : pending) {
        peaks.push_back(job->peak);
        leanPeaks.push_back(job->leanPeak);
    }
    // The scheduler is given its jobs by index, in pending's order, so its indices pick from
    // pending.
    JobScheduler scheduler(peaks, jobsBudget(), leanPeaks);
    for (size_t i = 0; i < pending.size(); ++i) {
        if (scheduler.runsAlone(static_cast<int>(i)))
            summary.warnings << QString("%1: needs about %2, more than the --memory budget of %3 allows; it ran alone")
                                    .arg(describe(*pending[i]),
                                         formatBytes(static_cast<qint64>(scheduler.plannedPeak(static_cast<int>(i)))),
                                         formatBytes(options.memoryBudget));
    }

    std::vector<std::atomic<uint64_t>> done(pending.size());
    for (auto &d : done)
        d = 0;
    std::atomic<size_t> finished{0};
    auto work = [&]() {
        for (int n = scheduler.take(); n >= 0; n = scheduler.take()) {
            Job &job = *pending[static_cast<size_t>(n)];
            std::atomic<uint64_t> &progressOfJob = done[static_cast<size_t>(n)];
            // A job the scheduler runs lean has the generator's parallel steps run one after
            // another, which matches its smaller leanPeak estimate.
            const vm3patching::BackgroundThreads threads(!scheduler.runsLean(n));
            makeOutput(job, [&](uint64_t part, uint64_t of) {
                if (of)
                    progressOfJob = job.weight * std::min(part, of) / of;
            });
            // A finished job counts its full weight even when it failed, so the bar still reaches
            // the end.
            progressOfJob = job.weight;
            scheduler.finish(n);
            ++finished;
        }
    };
    // hardware_concurrency may report 0, and the max below then still gives one worker. With no
    // pending jobs the loop starts none.
    int threads = options.jobs > 0 ? options.jobs : static_cast<int>(std::thread::hardware_concurrency());
    threads = std::max(1, std::min<int>(threads, static_cast<int>(pending.size())));
    std::vector<std::thread> workers;
    for (int i = 0; i < threads && !pending.empty(); ++i)
        workers.emplace_back(work);
    uint64_t total = 0;
    for (const Job *job : pending)
        total += job->weight;
    TerminalProgress bar("vm3publish");
    // Polls every 50 ms; exitIfInterrupted ends the process here on a signal received while
    // building.
    while (finished < pending.size()) {
        uint64_t sum = 0;
        for (const auto &d : done)
            sum += d;
        bar.update(sum, total, QString("%1/%2 files and patches").arg(finished.load()).arg(pending.size()));
        exitIfInterrupted();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::thread &worker : workers)
        worker.join();
    bar.finish();
    // kProcessMemory is added back so the figure compares with the whole --memory budget.
    summary.highestEstimate = static_cast<qint64>(scheduler.highestEstimate()) + kProcessMemory;
    // Cached jobs are checked too, because a cached output that could not be written leaves its
    // error in the job. A cache problem is only a warning.
    for (const Job &job : jobs) {
        if (!job.error.isEmpty())
            return fail(job.error);
        if (!job.cacheProblem.isEmpty())
            summary.warnings << "cache: " + job.cacheProblem;
    }
    return true;
}

// A patch looks only for the patch kind, and a packing tries gzip, then container. The first entry
// found is used, and each damaged entry is counted. It returns true even when writing the found
// bytes fails; the error then stays in job.error.
bool Publisher::Impl::takeFromCache(Job &job)
{
    for (const QString &kind : job.patch ? QStringList{kPatchKind} : QStringList{kGzipKind, kContainerKind}) {
        QByteArray bytes;
        QString sha512;
        const OutputCache::Lookup found = cache.find(cacheKey(job, kind), bytes, sha512);
        summary.damagedEntries += found == OutputCache::Lookup::Damaged ? 1 : 0;
        if (found != OutputCache::Lookup::Found)
            continue;
        // The packed name comes from the kind found, because makeOutput, which would choose it,
        // does not run for this job.
        if (!job.patch)
            job.plan->packed.name = job.plan->file.path + packedSuffix(packingOfKind(kind));
        job.error = publishOutput(outputOf(job), bytes, sha512);
        return true;
    }
    return false;
}

void Publisher::Impl::makeOutput(Job &job, const ProgressCallback &progress) const
{
    QByteArray bytes;
    QString kind = kPatchKind;
    {
        bool ok = false;
        const QByteArray content = readAll(job.plan->file.absolutePath, &ok);
        if (!ok) {
            job.error = job.plan->file.absolutePath + ": cannot be read";
            return;
        }
        if (!job.patch) {
            const Packing packing = looksLikeText(content) ? Packing::Gzip : Packing::Container;
            kind = packing == Packing::Gzip ? kGzipKind : kContainerKind;
            job.plan->packed.name = job.plan->file.path + packedSuffix(packing);
            const bool packedOk = packing == Packing::Gzip ? gzipPack(content, bytes)
                                                           : containerPack(content, bytes, progress);
            if (!packedOk)
                job.error = job.plan->file.path + ": cannot be packed (out of memory, or 4 GiB or more)";
        } else {
            const QByteArray base = readAll(job.patch->basePath, &ok);
            if (!ok)
                job.error = job.patch->basePath + ": cannot be read";
            else if (!makePatch(base, content, bytes, progress))
                job.error = job.plan->file.path + ": no patch from " + job.patch->basePath +
                            " (out of memory, or 2 GiB or more)";
        }
    }
    if (!job.error.isEmpty())
        return;
    Output &out = outputOf(job);
    job.error = publishOutput(out, bytes);
    // Stored only once the output is written; a failed store becomes a cache problem, not a job
    // error.
    if (job.error.isEmpty())
        job.cacheProblem = cache.store(cacheKey(job, kind), bytes, out.sha512);
}

// Size and SHA-512 are set even when writing fails, but made is true only on success; decideForms
// relies on made.
QString Publisher::Impl::publishOutput(Output &out, const QByteArray &bytes, const QString &knownSha512) const
{
    const QString problem = writeAll(sectionDir() + "/" + out.name, bytes);
    out.size = bytes.size();
    out.sha512 = knownSha512.isEmpty() ? sha512Hex(bytes) : knownSha512;
    out.made = problem.isEmpty();
    return problem;
}
