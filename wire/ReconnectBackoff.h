#pragma once
// How long to wait before connecting again to a unit that could not be
// reached: at once the first time, then half a second, doubling up to 30
// seconds, until a connection is made. A dead unit is not hammered, and a
// stop request ends the wait.

#include <chrono>

class ReconnectBackoff {
public:
    // Waits until the next attempt is due (or a stop is requested).
    void waitForTurn();
    // When the next attempt is due; one that does not wait asks this instead.
    std::chrono::steady_clock::time_point nextAttempt() const { return lastFailure_ + delay_; }
    void failed();
    void succeeded();
    std::chrono::milliseconds currentDelay() const { return delay_; }

private:
    static constexpr std::chrono::milliseconds kFirstDelay{500};
    static constexpr std::chrono::milliseconds kLongestDelay{30000};

    std::chrono::milliseconds delay_{0};
    std::chrono::steady_clock::time_point lastFailure_{};
};
