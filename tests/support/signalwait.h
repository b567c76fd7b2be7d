#pragma once
// Event-loop waits for tests: wait until a condition holds or a signal spy has
// seen enough emissions. Limits are generous; nothing asserts on timing.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <functional>

namespace vm3test {

constexpr int kGenerousWaitMs = 60000;

// Processes events until pred() is true or the limit passes; returns pred().
inline bool waitUntil(const std::function<bool()> &pred, int limitMs = kGenerousWaitMs)
{
    QDeadlineTimer deadline(limitMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(1);
    }
    return true;
}

// Checks pred() every intervalMs, sleeping between checks, until it is true
// or the limit passes; returns pred(). For conditions only another process
// changes (a file it writes), where the event loop has nothing to deliver.
inline bool pollUntil(const std::function<bool()> &pred, int limitMs, unsigned long intervalMs)
{
    QDeadlineTimer deadline(limitMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(intervalMs);
    }
    return true;
}

inline bool waitForCount(QSignalSpy &spy, int count, int limitMs = kGenerousWaitMs)
{
    return waitUntil([&] { return spy.count() >= count; }, limitMs);
}

} // namespace vm3test
