#pragma once
// Work done on a thread of its own beside the caller's: generators that make
// two candidate outputs and keep the smaller, a patch's decompression beside
// its transformation. When no thread can be
// started the work is done on the caller's thread when its result is asked
// for. Threads, not exceptions: std::thread reports failure by throwing.
//
// A caller short of memory turns the threads off for its own thread
// (BackgroundThreads): every job then runs when its result is asked for, one
// after the other, so that only one of them holds its memory at a time. The
// outputs are the same either way.
#include <pthread.h>

#include <utility>

namespace vm3patching {

// Whether jobs started on the calling thread get a thread of their own
// (default: yes).
inline bool &backgroundThreadsOnThisThread()
{
    thread_local bool allowed = true;
    return allowed;
}

// Sets it for the scope's lifetime: generating under a memory budget that
// does not fit the parallel steps' peaks.
class BackgroundThreads
{
public:
    explicit BackgroundThreads(bool allowed) : m_before(backgroundThreadsOnThisThread())
    {
        backgroundThreadsOnThisThread() = allowed;
    }
    ~BackgroundThreads() { backgroundThreadsOnThisThread() = m_before; }
    BackgroundThreads(const BackgroundThreads &) = delete;
    BackgroundThreads &operator=(const BackgroundThreads &) = delete;

private:
    bool m_before;
};

template <typename Work>
class BackgroundJob
{
public:
    explicit BackgroundJob(Work work) : m_work(std::move(work))
    {
        m_started = backgroundThreadsOnThisThread() &&
                    pthread_create(&m_thread, nullptr, &BackgroundJob::run, this) == 0;
    }
    ~BackgroundJob() { wait(); }
    BackgroundJob(const BackgroundJob &) = delete;
    BackgroundJob &operator=(const BackgroundJob &) = delete;

    // The work's result, once it is done.
    bool result()
    {
        wait();
        if (!m_done)
            m_ok = m_work();
        m_done = true;
        return m_ok;
    }

private:
    static void *run(void *self)
    {
        auto *job = static_cast<BackgroundJob *>(self);
        job->m_ok = job->m_work();
        return nullptr;
    }
    void wait()
    {
        if (!m_started)
            return;
        pthread_join(m_thread, nullptr);
        m_started = false;
        m_done = true;
    }

    Work m_work;
    pthread_t m_thread{};
    bool m_started = false;
    bool m_done = false;
    bool m_ok = false;
};

} // namespace vm3patching
