#pragma once
// Hooks the crash tests drive through the environment. They exist only in
// the test build of the updater (update_testbuild); the shipped updater and
// the tests' own processes get a build of them that does nothing.
//   VM3_CRASH_AT=N       the process kills itself (SIGKILL) at its N-th crash point
//   VM3_START_DELAY_MS=M the update starts M ms after start-up instead of 2000
namespace TestHooks {

// Marks a point at which a crash must leave a recoverable installation.
// Thread-safe; logs "crash point" with its number and name.
void crashPoint(const char *name);

int startDelayMs(int normalDelayMs);

} // namespace TestHooks
