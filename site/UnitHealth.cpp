#include "site/UnitHealth.h"

#include <algorithm>

UnitHealth::UnitHealth(Clock::duration interval) : interval_(interval), delay_(interval) {}

UnitHealth::Change UnitHealth::cycleEnded(bool completed, Clock::time_point started)
{
    Change change = Change::None;
    if (completed) {
        failuresInRow_ = 0;
        delay_ = interval_;
        if (!online_) {
            change = Change::CameBack;
        }
        online_ = true;
    } else if (++failuresInRow_ >= kFailuresToOffline) {
        if (online_) {
            online_ = false;
            change = Change::WentOffline;
        }
        if (!backOff_) {
            nextDue_ = started + delay_;
            return change;
        }
        // Each failure while offline waits twice as long, up to the cap.
        const Clock::duration cap = std::max<Clock::duration>(kMaxBackoff, interval_);
        delay_ = std::min<Clock::duration>(delay_ * 2, cap);
    }
    // Online, cycles start on a fixed beat (one that ran over starts the
    // next at once); offline, the wait counts from the failure.
    nextDue_ = online_ ? started + delay_ : Clock::now() + delay_;
    return change;
}

void UnitHealth::stretchBackoff(Clock::duration floor)
{
    if (online_ || delay_ >= floor) {
        return;
    }
    const Clock::duration cap = std::max<Clock::duration>(kMaxBackoff, interval_);
    const Clock::duration longer = std::min(floor, cap);
    nextDue_ += longer - delay_;
    delay_ = longer;
}
