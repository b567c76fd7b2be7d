#pragma once
// The small severity-filtered log the patching code reports to. With no
// destination registered (as in the updater) messages are composed and dropped.
#include <string>

namespace vm3patching {

enum LogLevel {
    LogLevel_CRITICAL = 0,
    LogLevel_ERROR = 1,
    LogLevel_WARNING = 2,
    LogLevel_DEBUG = 3,
    LogLevel_INFO = 4,
    LogLevel_DEVEL = 5,
};

namespace PatchLog {

using Destination = void (*)(LogLevel severity, const std::string &message);

const char *levelName(LogLevel severity);

// Passes the message to every destination when severity <= threshold, and
// CRITICAL messages also to the critical callback. Safe from several threads.
void log(LogLevel severity, const std::string &message);

void setThreshold(LogLevel threshold);
void addDestination(Destination destination);
void clearDestinations();
void setCriticalCallback(Destination callback);

} // namespace PatchLog

} // namespace vm3patching
