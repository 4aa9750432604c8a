#pragma once
// The request to stop the run. It ends every wait promptly, on every
// thread, a Modbus request waiting on a long time-out included: the
// program's signal handlers note the request here, which makes a descriptor
// readable that every wait of the wire watches beside its own (once armed).

#include <csignal>

struct pollfd;

// Makes the descriptor, before any handler may note a request or a thread
// wait on it (the program does it as it installs its signal handlers).
void armStopRequest();
// Notes the request; safe in a signal handler.
void noteStopRequest();
bool stopRequested();
// For loops that watch the flag itself.
const volatile std::sig_atomic_t& stopFlag();
// Readable from the stop request on, for a wait of its own (poll(2));
// -1 when not armed.
int stopRequestDescriptor();
// Sleeps up to `milliseconds`, returning at once on a stop request.
void sleepUnlessStopped(long long milliseconds);
// poll(2) on one descriptor that also ends on a stop request, as if the
// time had run out (0). Interrupted by another signal it goes on waiting.
int pollUnlessStopped(pollfd& waiting, int timeoutMs);
