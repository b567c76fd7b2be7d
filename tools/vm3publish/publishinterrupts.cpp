// Ctrl-C, SIGTERM and SIGHUP while publishing: nothing half-built stays behind.
#include "publisherimpl.h"

#include "publishinterrupts.h"

#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <thread>

namespace {

void waitForInterrupts(sigset_t watched)
{
    for (;;) {
        int signal = 0;
        if (::sigwait(&watched, &signal) != 0)
            continue;
        InterruptState &state = interruptState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.phase == InterruptState::Preparing)
            exitInterrupted(signal);
        if (state.phase == InterruptState::Building)
            state.signal = signal;
        // Finishing: the release is being moved into place; let it complete.
    }
}

} // namespace

InterruptState &interruptState()
{
    static InterruptState state;
    return state;
}

[[noreturn]] void exitInterrupted(int signal)
{
    std::fprintf(stderr, "\nvm3publish: interrupted; nothing was published.\n");
    std::_Exit(128 + signal);
}

void Publisher::handleInterrupts()
{
    sigset_t watched;
    sigemptyset(&watched);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&watched, signal);
    pthread_sigmask(SIG_BLOCK, &watched, nullptr);
    std::thread(waitForInterrupts, watched).detach();
}

void Publisher::Impl::exitIfInterrupted()
{
    const int signal = interruptState().signal;
    if (!signal)
        return;
    // Workers still running only write into existing folders: once a folder
    // is gone, nothing recreates it.
    if (staging) {
        const QString path = staging->path();
        for (int attempt = 0; attempt < 100 && QFileInfo::exists(path); ++attempt)
            QDir(path).removeRecursively();
    }
    if (createdImageDir)
        QDir().rmdir(options.imageDir);
    exitInterrupted(signal);
}
