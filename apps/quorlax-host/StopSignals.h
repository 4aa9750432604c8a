#pragma once
// The signals the host handles, one set for every run, a site's or one
// unit's: SIGINT and SIGTERM request the stop (wire/StopRequest.h), which
// ends every wait on every thread at once; SIGUSR1 asks for the
// statistics; SIGHUP, for a site, to read the site file again.

#include <chrono>
#include <functional>

// `reload`: SIGHUP reads the site file again; else it acts as by default.
void installSignalHandlers(bool reload);
// A peer that went away (SIGPIPE) is a failed request and a store over its
// size limit (SIGXFSZ) a failed write: neither ends the host, from its start
// on (the site writes its store while it is set up).
void ignoreFileAndPipeSignals();

// The signals the host handles (SIGINT, SIGTERM, SIGUSR1, SIGHUP) are held
// back from the first line of main until their handlers exist: their
// default action would end the host. Threads started meanwhile keep them
// held back, so they reach the thread that lets them through.
void holdHandledSignals();
// Lets them through on the calling thread; those that came meanwhile are
// delivered now (one the run has no handler for acts as by default).
void releaseHandledSignals();

// What the main thread does while the site runs.
struct MainWait {
    // True when the run is over by itself (its cycles done, a line failed).
    std::function<bool()> done;
    // On SIGUSR1.
    std::function<void()> statistics;
    // Every `everySeconds` (0: never).
    double everySeconds = 0;
    std::function<void()> periodic;
    // On SIGHUP, with installSignalHandlers(true).
    std::function<void()> reload;
    // At every wake, every few tens of milliseconds (the service's watchdog).
    std::function<void()> everyWake;
};
// The one wait of the main thread: until the stop is requested or `done`
// says so, doing what the signals ask for as they come. The thread that
// released the handled signals is the one they interrupt.
void waitWhileRunning(const MainWait& wait);
