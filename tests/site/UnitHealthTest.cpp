// When a unit counts as offline and how long the line waits before trying
// it again.

#include "site/UnitHealth.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// With a 5 s interval, the first two failures leave the unit online. The third takes it offline,
// and each later failure doubles the delay: 10, 20, 40, then 80, which is capped to 60.
TEST(UnitHealth, OfflineAfterThreeFailuresThenDoublingToTheCap)
{
    UnitHealth health(5s);
    const auto now = UnitHealth::Clock::now();
    EXPECT_EQ(health.cycleEnded(false, now), UnitHealth::Change::None);
    EXPECT_EQ(health.cycleEnded(false, now), UnitHealth::Change::None);
    EXPECT_TRUE(health.online());
    EXPECT_EQ(health.delay(), 5s);
    EXPECT_EQ(health.cycleEnded(false, now), UnitHealth::Change::WentOffline);
    EXPECT_FALSE(health.online());
    std::vector<UnitHealth::Clock::duration> delays{health.delay()};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(health.cycleEnded(false, now), UnitHealth::Change::None);
        delays.push_back(health.delay());
    }
    const std::vector<UnitHealth::Clock::duration> expected{10s, 20s, 40s, 60s, 60s, 60s};
    EXPECT_EQ(delays, expected);
    // Clock::now() here is later than the `now` given to the cycles, so the bound is 59 s rather
    // than 60 s to leave room for the time that has passed.
    EXPECT_GE(health.nextDue(), UnitHealth::Clock::now() + 59s);

    EXPECT_EQ(health.cycleEnded(true, now), UnitHealth::Change::CameBack);
    EXPECT_TRUE(health.online());
    EXPECT_EQ(health.delay(), 5s);
    EXPECT_EQ(health.nextDue(), now + 5s);  // back on its beat
}

TEST(UnitHealth, IntervalAboveTheCapIsKept)
{
    // The cap only limits the doubling. A 90 s interval, already above it, stays at 90 s after the
    // unit goes offline.
    UnitHealth health(90s);
    const auto now = UnitHealth::Clock::now();
    for (int i = 0; i < 4; ++i) {
        health.cycleEnded(false, now);
    }
    EXPECT_EQ(health.delay(), 90s);
}
