#pragma once
// Counts of one unit's traffic and cycles, kept by its line thread and
// copied out for everyone else. A line's statistics are the sum of its units'.

#include "wire/RequestCounts.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

struct UnitStatistics : RequestCounts {
    // How many cycle times the median and 95th percentile are taken over.
    static constexpr std::size_t kCycleWindow = 100;

    std::size_t completedCycles = 0;
    std::size_t failedCycles = 0;
    std::size_t disconnections = 0;
    std::size_t historyWritten = 0;
    std::size_t historyFailed = 0;
    std::deque<double> cycleSeconds;  // the last kCycleWindow completed cycles
    // Every completed cycle since the start, by time: the count of cycles
    // up to each bound (not cumulative; the last one is above every bound),
    // and the sum of their seconds, for a histogram of all cycle times.
    static constexpr std::array<double, 13> kCycleBounds = {
        0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
    std::array<std::size_t, kCycleBounds.size() + 1> cycleCounts{};
    double cycleSecondsSum = 0;

    void addCycleTime(std::chrono::steady_clock::duration time);
    // 0 when no cycle completed yet.
    double cycleMedian() const { return cyclePercentile(50); }
    double cycleP95() const { return cyclePercentile(95); }
    double cyclePercentile(double percent) const;

    UnitStatistics& operator+=(const UnitStatistics& other);
};
