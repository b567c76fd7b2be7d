/*
 * Test builds read both settings from the environment; other builds compile to no-ops that return
 * the normal value.
 */
#include "testhooks.h"

#ifdef VM3_TEST_BUILD
#include <QDebug>
#include <QtGlobal>
#include <atomic>
#include <csignal>
#include <unistd.h>
#endif

namespace TestHooks {

#ifdef VM3_TEST_BUILD

void crashPoint(const char *name)
{
    // Read once, on the first call. An unset or non-numeric variable gives 0, which the counter
    // never reaches because numbering starts at 1.
    static const int target = qEnvironmentVariableIntValue("VM3_CRASH_AT");
    static std::atomic<int> counter{0};
    const int number = ++counter;
    qDebug() << "crash point" << number << name;
    if (number == target)
        ::kill(::getpid(), SIGKILL);
}

int startDelayMs(int normalDelayMs)
{
    bool ok = false;
    const int delay = qEnvironmentVariableIntValue("VM3_START_DELAY_MS", &ok);
    return ok && delay >= 0 ? delay : normalDelayMs;
}

#else

void crashPoint(const char *) {}

int startDelayMs(int normalDelayMs)
{
    return normalDelayMs;
}

#endif

} // namespace TestHooks
