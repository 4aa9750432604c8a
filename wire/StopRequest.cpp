#include "wire/StopRequest.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopFlagValue = 0;

// Readable from the stop request on: it is never drained, so every wait
// after the request ends at once too.
struct StopPipe {
    int readEnd = -1;
    int writeEnd = -1;
    StopPipe()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            readEnd = ends[0];
            writeEnd = ends[1];
        }
    }
};

StopPipe& stopPipe()
{
    static StopPipe pipe;
    return pipe;
}

// Made before main, so the signal handler never makes it.
const StopPipe& kMadeEarly = stopPipe();

int millisecondsLeft(std::chrono::steady_clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void noteStopRequest()
{
    stopFlagValue = 1;
    const int end = kMadeEarly.writeEnd;
    if (end >= 0) {
        const char byte = 's';
        // Full or failed, the flag still says it.
        [[maybe_unused]] const ssize_t written = write(end, &byte, 1);
    }
}

bool stopRequested() { return stopFlagValue != 0; }

const volatile std::sig_atomic_t& stopFlag() { return stopFlagValue; }

int stopRequestDescriptor() { return stopPipe().readEnd; }

int pollUnlessStopped(pollfd& waiting, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (stopRequested()) {
            return 0;
        }
        pollfd both[2] = {waiting, {stopPipe().readEnd, POLLIN, 0}};
        const int ready = poll(both, stopPipe().readEnd >= 0 ? 2 : 1, millisecondsLeft(until));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready > 0 && both[0].revents == 0) {
            return 0;  // only the stop request
        }
        waiting.revents = both[0].revents;
        return ready < 0 ? ready : (both[0].revents != 0 ? 1 : 0);
    }
}

void sleepUnlessStopped(long long milliseconds)
{
    pollfd none{-1, 0, 0};  // a negative descriptor is never ready
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stopRequested() && millisecondsLeft(until) > 0) {
        pollUnlessStopped(none, millisecondsLeft(until));
    }
}
