#include "wire/StopRequest.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopFlagValue = 0;

// Readable from the stop request on (an event counter never read back),
// so every wait after the request ends at once too. -1 until armed.
std::atomic<int> stopEvent{-1};

int millisecondsLeft(std::chrono::steady_clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void armStopRequest()
{
    if (stopEvent.load() >= 0) {
        return;
    }
    // Without a descriptor left, the flag alone says it: waits then end
    // at their own time.
    const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int none = -1;
    if (made >= 0 && !stopEvent.compare_exchange_strong(none, made)) {
        close(made);
    }
}

void noteStopRequest()
{
    stopFlagValue = 1;
    const int event = stopEvent.load();
    if (event >= 0) {
        const std::uint64_t one = 1;
        // Full or failed, the flag still says it.
        [[maybe_unused]] const ssize_t written = write(event, &one, sizeof one);
    }
}

bool stopRequested() { return stopFlagValue != 0; }

const volatile std::sig_atomic_t& stopFlag() { return stopFlagValue; }

int stopRequestDescriptor() { return stopEvent.load(); }

int stopBoundedMs(int milliseconds)
{
    if (!stopRequested()) {
        return milliseconds;
    }
    // The grace counts from when a wait first saw the request.
    static std::atomic<std::int64_t> cutoff{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    std::int64_t expected = 0;
    cutoff.compare_exchange_strong(expected, nowMs + kStopGraceMs);
    const std::int64_t left = cutoff.load() - nowMs;
    return static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(milliseconds, left)));
}

int pollUnlessStopped(pollfd& waiting, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (stopRequested()) {
            // Only what is left of the grace, on the descriptor alone.
            const int ready = poll(&waiting, 1, stopBoundedMs(millisecondsLeft(until)));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            return ready;
        }
        const int event = stopEvent.load();
        pollfd both[2] = {waiting, {event, POLLIN, 0}};
        const int ready = poll(both, event >= 0 ? 2 : 1, millisecondsLeft(until));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready > 0 && both[0].revents == 0) {
            continue;  // only the stop request
        }
        waiting.revents = both[0].revents;
        return ready < 0 ? ready : (both[0].revents != 0 ? 1 : 0);
    }
}

void sleepUnlessStopped(long long milliseconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stopRequested() && millisecondsLeft(until) > 0) {
        pollfd stop{stopEvent.load(), POLLIN, 0};  // a negative descriptor is never ready
        poll(&stop, 1, millisecondsLeft(until));
    }
}
