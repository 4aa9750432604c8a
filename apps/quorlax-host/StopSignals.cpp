/*
 * Installs the host's signal handlers and runs the main thread's one wait. The handlers only set
 * sig_atomic_t flags or note the stop request. waitWhileRunning wakes every 20 ms or when the stop
 * descriptor becomes readable, takes each flag and runs the matching MainWait callback on the main
 * thread, so no callback ever runs inside a handler.
 */
#include "StopSignals.h"

#include "wire/StopRequest.h"

#include <csignal>
#include <initializer_list>
#include <poll.h>
#include <pthread.h>

namespace {

volatile std::sig_atomic_t statisticsAsked = 0;
volatile std::sig_atomic_t reloadAsked = 0;

void onStop(int) { noteStopRequest(); }
void onStatistics(int) { statisticsAsked = 1; }
void onReload(int) { reloadAsked = 1; }

sigset_t handledSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) {
        sigaddset(&signals, signal);
    }
    return signals;
}

// Reads and clears the flag; several signals before the next wake lead to one call.
bool takeFlag(volatile std::sig_atomic_t& flag)
{
    const bool was = flag != 0;
    flag = 0;
    return was;
}

}  // namespace

void installSignalHandlers(bool reload)
{
    armStopRequest();
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the main wait a signal interrupts returns, and sees it.
    action.sa_flags = 0;
    action.sa_handler = onStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = onStatistics;
    sigaction(SIGUSR1, &action, nullptr);
    // Without reload, SIGHUP keeps its default action.
    if (reload) {
        action.sa_handler = onReload;
        sigaction(SIGHUP, &action, nullptr);
    }
}

void ignoreFileAndPipeSignals()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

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

void waitWhileRunning(const MainWait& wait)
{
    using Clock = std::chrono::steady_clock;
    // Often enough to see a run's end soon; a signal ends the wait at once.
    constexpr int kWakeMs = 20;
    const auto every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(wait.everySeconds));
    auto nextPeriodic = Clock::now() + every;
    while (!stopRequested() && !(wait.done && wait.done())) {
        // The stop descriptor wakes the poll before the 20 ms are up when a stop is requested.
        pollfd stop{stopRequestDescriptor(), POLLIN, 0};
        poll(&stop, 1, kWakeMs);
        // Checked again after the wait, so no callback runs once the stop is seen.
        if (stopRequested()) {
            break;
        }
        if (takeFlag(statisticsAsked) && wait.statistics) {
            wait.statistics();
        }
        if (wait.everySeconds > 0 && Clock::now() >= nextPeriodic) {
            // For example, with every 5 s, next due at 10 s and a wake at 25 s, the callback runs,
            // next becomes max(15, 25) = 25, it runs again on the following wake, and then next is
            // 30.
            nextPeriodic = std::max(nextPeriodic + every, Clock::now());
            if (wait.periodic) {
                wait.periodic();
            }
        }
        // On each wake the order is statistics, then periodic, then reload, then everyWake.
        if (takeFlag(reloadAsked) && wait.reload) {
            wait.reload();
        }
        if (wait.everyWake) {
            wait.everyWake();
        }
    }
}
