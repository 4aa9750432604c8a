#include "StopRequest.h"

#include <algorithm>
#include <chrono>
#include <pthread.h>
#include <thread>

namespace {

volatile std::sig_atomic_t stopFlagValue = 0;
pthread_t pollingThread;

void requestStop(int signal)
{
    stopFlagValue = 1;
    // A signal taken on another thread (the built-in simulated unit's, say)
    // would leave the polling thread asleep in its wait: hand it on.
    if (!pthread_equal(pthread_self(), pollingThread)) {
        pthread_kill(pollingThread, signal);
    }
}

}  // namespace

void installStopHandlers()
{
    pollingThread = pthread_self();
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait interrupted by the signal returns, and sees it.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

namespace {

sigset_t handledSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) {
        sigaddset(&signals, signal);
    }
    return signals;
}

}  // namespace

void holdHandledSignals()
{
    const sigset_t signals = handledSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void releaseHandledSignals()
{
    const sigset_t signals = handledSignals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

bool stopRequested() { return stopFlagValue != 0; }

const volatile std::sig_atomic_t& stopFlag() { return stopFlagValue; }

void sleepUnlessStopped(long long milliseconds)
{
    constexpr long long kStepMs = 50;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stopRequested()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(kStepMs, left)));
    }
}
