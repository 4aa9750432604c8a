/*
 * Tracks the wait before the next connect: failed() grows it, succeeded() clears it, and
 * waitForTurn() sleeps out what remains.
 */
#include "wire/ReconnectBackoff.h"

#include "wire/StopRequest.h"

#include <algorithm>

void ReconnectBackoff::waitForTurn()
{
    const auto due = lastFailure_ + delay_;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    if (left.count() > 0) {
        sleepUnlessStopped(left.count());
    }
}

void ReconnectBackoff::failed()
{
    // The delay goes from 0 to 500 ms, then 1000 ms, 2000 ms, and so on, capped at 30000 ms.
    delay_ = delay_.count() == 0 ? kFirstDelay : std::min(delay_ * 2, kLongestDelay);
    lastFailure_ = std::chrono::steady_clock::now();
}

void ReconnectBackoff::succeeded() { delay_ = std::chrono::milliseconds(0); }
