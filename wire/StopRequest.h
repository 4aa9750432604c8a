#pragma once
// The request to stop the run. It ends every wait promptly, on every
// thread, a Modbus request waiting on a long time-out included (after a
// short grace for a reply already on its way): the program's signal
// handlers note the request here, which makes a descriptor readable that
// every wait of the wire watches beside its own (once armed).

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
// After a stop request a request already on its way keeps its time-out
// for its reply, this long at most: with the usual time-outs every request
// sent is heard out (and counted as the unit saw it), and a long time-out
// holds the stop no longer than this.
constexpr int kStopGraceMs = 500;
// How long a wait of `milliseconds` may still take: all of it without a
// stop request; after one, no more than what is left of the grace.
int stopBoundedMs(int milliseconds);
// poll(2) on one descriptor that also wakes on a stop request, and then
// waits on no longer than the grace (0 when that has passed, as if the time
// had run out). Interrupted by another signal it goes on waiting.
int pollUnlessStopped(pollfd& waiting, int timeoutMs);
