#pragma once
// Whether a unit answers, and when to poll it next. After kFailuresToOffline
// failed cycles in a row the unit is offline and polled with a back-off
// that doubles from the poll interval up to kMaxBackoff; a completed cycle
// brings it back to its interval.

#include <chrono>

class UnitHealth {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFailuresToOffline = 3;
    static constexpr std::chrono::seconds kMaxBackoff{60};

    explicit UnitHealth(Clock::duration interval);
    // Offline too, cycles keep the interval (a one-unit run polls the one
    // unit it was asked about at the pace it was asked for).
    void keepInterval() { backOff_ = false; }

    enum class Change { None, WentOffline, CameBack };
    // Records the end of a cycle that started at `started`; says whether
    // the unit has just gone offline or come back.
    Change cycleEnded(bool completed, Clock::time_point started);

    // A unit never polled counts as online until it fails.
    bool online() const { return online_; }
    int failuresInRow() const { return failuresInRow_; }
    Clock::duration delay() const { return delay_; }
    Clock::time_point nextDue() const { return nextDue_; }
    void setNextDue(Clock::time_point due) { nextDue_ = due; }
    // Offline: the back-off is at least `floor` (its doubling goes on from
    // there). A line that needs longer than the interval for a pass thus
    // asks a dead unit less often than once a pass.
    void stretchBackoff(Clock::duration floor);

private:
    Clock::duration interval_;
    Clock::duration delay_;
    Clock::time_point nextDue_{};
    int failuresInRow_ = 0;
    bool online_ = true;
    bool backOff_ = true;
};
