#include "site/UnitStatistics.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace

void UnitStatistics::countFailure(const std::string& reason)
{
    if (startsWith(reason, "timeout")) {
        ++timeouts;
    } else if (startsWith(reason, "exception")) {
        ++exceptions;
    } else if (startsWith(reason, "malformed") || startsWith(reason, "bad") ||
               startsWith(reason, "reply from another") ||
               startsWith(reason, "too many") || reason.find("CRC") != std::string::npos ||
               reason.find("length") != std::string::npos ||
               reason.find("function") != std::string::npos) {
        ++malformed;
    } else {
        ++linkErrors;
    }
}

void UnitStatistics::addCycleTime(std::chrono::steady_clock::duration time)
{
    const double seconds = std::chrono::duration<double>(time).count();
    cycleSeconds.push_back(seconds);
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
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

UnitStatistics& UnitStatistics::operator+=(const UnitStatistics& other)
{
    requests += other.requests;
    replies += other.replies;
    timeouts += other.timeouts;
    exceptions += other.exceptions;
    malformed += other.malformed;
    retries += other.retries;
    linkErrors += other.linkErrors;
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
