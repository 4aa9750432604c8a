/*
 * Records each completed cycle's time twice: in a sliding window of recent seconds, sorted on
 * demand for percentiles, and in fixed buckets plus a running sum that cover every cycle since the
 * start. Adding another unit's statistics sums the counters and buckets and appends its window,
 * which is how a line's totals are built.
 */
#include "site/UnitStatistics.h"

#include <algorithm>
#include <cmath>
#include <vector>

void UnitStatistics::addCycleTime(std::chrono::steady_clock::duration time)
{
    const double seconds = std::chrono::duration<double>(time).count();
    cycleSeconds.push_back(seconds);
    // lower_bound picks the first bound not below the time, so a time equal to a bound counts in
    // that bound's bucket: 0.03 s lands at index 3 (0.05), and anything over 60 s lands at index
    // 13.
    const auto bound = std::lower_bound(kCycleBounds.begin(), kCycleBounds.end(), seconds);
    ++cycleCounts[static_cast<std::size_t>(bound - kCycleBounds.begin())];
    cycleSecondsSum += seconds;
    if (cycleSeconds.size() > kCycleWindow) {
        cycleSeconds.pop_front();
    }
}

double UnitStatistics::cyclePercentile(double percent) const
{
    if (cycleSeconds.empty()) {
        return 0;
    }
    std::vector<double> sorted(cycleSeconds.begin(), cycleSeconds.end());
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank.
    const auto rank = static_cast<std::size_t>(std::ceil(percent / 100 * sorted.size()));
    // Worked example: with ten times, 95 gives ceil(9.5) = 10, the largest; 50 gives rank 5, the
    // fifth smallest; 0 is raised to rank 1.
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

UnitStatistics& UnitStatistics::operator+=(const UnitStatistics& other)
{
    RequestCounts::operator+=(other);
    completedCycles += other.completedCycles;
    failedCycles += other.failedCycles;
    disconnections += other.disconnections;
    historyWritten += other.historyWritten;
    historyFailed += other.historyFailed;
    for (std::size_t i = 0; i < cycleCounts.size(); ++i) {
        cycleCounts[i] += other.cycleCounts[i];
    }
    cycleSecondsSum += other.cycleSecondsSum;
    for (double seconds : other.cycleSeconds) {
        cycleSeconds.push_back(seconds);
    }
    return *this;
}
