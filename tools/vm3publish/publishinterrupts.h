#pragma once
// Interrupts while publishing. The main thread moves through the phases
// under the mutex; the signal thread reads them.
#include <atomic>
#include <mutex>

// What an interrupt (Ctrl-C, SIGTERM, SIGHUP) finds: the signal thread ends
// the process at once while nothing is on disk, and otherwise leaves the
// removal of the half-built version folder to the main thread, the only one
// that creates folders in it.
struct InterruptState {
    enum Phase { Preparing, Building, Finishing };
    std::mutex mutex;
    Phase phase = Preparing;
    std::atomic<int> signal{0};
};

InterruptState &interruptState();
// Reports the interrupt and ends the process with 128 + signal.
[[noreturn]] void exitInterrupted(int signal);
