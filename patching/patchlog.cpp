/*
 * Keeps one process-wide LogState, built on first use by state(). Each function takes its mutex,
 * so other threads may change the threshold, destinations or critical callback while messages are
 * logged. log calls the destinations while it still holds the lock.
 */
#include "patchlog.h"

#include <mutex>
#include <vector>

namespace vm3patching {

namespace {
struct LogState {
    std::mutex lock;
    // The default threshold DEVEL is the highest level, so every message passes.
    LogLevel threshold = LogLevel_DEVEL;
    std::vector<PatchLog::Destination> destinations;
    PatchLog::Destination critical = nullptr;
};

LogState &state()
{
    static LogState s;
    return s;
}
} // namespace

namespace PatchLog {

const char *levelName(LogLevel severity)
{
    static const char *const names[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
    // names is indexed by the enum value, which runs from 0 to 5 in the same order.
    return severity >= LogLevel_CRITICAL && severity <= LogLevel_DEVEL ? names[severity] : "UNKNOWN";
}

void log(LogLevel severity, const std::string &message)
{
    LogState &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (severity <= s.threshold) {
        for (Destination d : s.destinations)
            d(severity, message);
    }
    // The critical callback runs whatever the threshold is.
    if (severity == LogLevel_CRITICAL && s.critical)
        s.critical(severity, message);
}

void setThreshold(LogLevel threshold)
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().threshold = threshold;
}

void addDestination(Destination destination)
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().destinations.push_back(destination);
}

void clearDestinations()
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().destinations.clear();
}

void setCriticalCallback(Destination callback)
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().critical = callback;
}

} // namespace PatchLog

} // namespace vm3patching
