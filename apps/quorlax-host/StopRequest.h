#pragma once
// The request to stop: SIGINT or SIGTERM. It ends every wait of the host
// promptly, a Modbus request waiting on a long time-out included: the
// handler notes the request and makes sure the polling thread itself is
// interrupted, so its wait (poll) returns and sees the request.

#include <csignal>

// Installs the handlers; the calling thread is the one whose waits end.
void installStopHandlers();
bool stopRequested();
// For loops that watch the flag itself.
const volatile std::sig_atomic_t& stopFlag();
// Sleeps up to `milliseconds`, returning early on a stop request.
void sleepUnlessStopped(long long milliseconds);

// The signals the host handles (SIGINT, SIGTERM, SIGUSR1, SIGHUP) are held
// back from the first line of main until their handlers exist: their
// default action would end the host. Threads started meanwhile keep them
// held back, so they reach the thread that lets them through.
void holdHandledSignals();
// Lets them through on the calling thread; those that came meanwhile are
// delivered now (one the run has no handler for acts as by default).
void releaseHandledSignals();
