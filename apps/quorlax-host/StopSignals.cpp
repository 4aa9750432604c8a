#include "StopSignals.h"

#include "wire/StopRequest.h"

#include <csignal>
#include <initializer_list>
#include <pthread.h>

namespace {

pthread_t pollingThread;

void requestStop(int signal)
{
    noteStopRequest();
    // A signal taken on another thread (the built-in simulated unit's, say)
    // would leave the polling thread asleep in its wait: hand it on.
    if (!pthread_equal(pthread_self(), pollingThread)) {
        pthread_kill(pollingThread, signal);
    }
}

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
