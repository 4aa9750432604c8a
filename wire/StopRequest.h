#pragma once
// The request to stop the run. It ends every wait promptly, a Modbus request
// waiting on a long time-out included: the program's signal handlers note
// the request here and interrupt the waiting thread, so its wait (poll)
// returns and sees it.

#include <csignal>

// Notes the request; safe in a signal handler.
void noteStopRequest();
bool stopRequested();
// For loops that watch the flag itself.
const volatile std::sig_atomic_t& stopFlag();
// Sleeps up to `milliseconds`, returning early on a stop request.
void sleepUnlessStopped(long long milliseconds);
