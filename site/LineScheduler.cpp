/*
 * Picks a line's next unit from each unit's due time and cycle count, and keeps a moving average
 * of cycle time per data ID, from which cycleRan recomputes the line's load and saturated flag in
 * load_.
 */
#include "site/LineScheduler.h"

#include "site/SiteUnit.h"

SiteUnit* LineScheduler::next(const std::vector<std::unique_ptr<SiteUnit>>& units,
                              long cyclesPerUnit)
{
    SiteUnit* earliest = nullptr;
    for (const auto& unit : units) {
        const UnitStatistics& counts = unit->counts();
        const std::size_t cycles = counts.completedCycles + counts.failedCycles;
        if (cyclesPerUnit > 0 && cycles >= static_cast<std::size_t>(cyclesPerUnit)) {
            continue;  // had all its cycles
        }
        // Only a strictly earlier due time replaces the choice, so a tie goes to the unit earlier
        // in the vector.
        if (earliest == nullptr || unit->health().nextDue() < earliest->health().nextDue()) {
            earliest = unit.get();
        }
    }
    return earliest;
}

LineScheduler::Change LineScheduler::cycleRan(const SiteUnit& unit, Clock::duration took,
                                              const std::vector<std::unique_ptr<SiteUnit>>& units)
{
    const double seconds = std::chrono::duration<double>(took).count();
    const auto known = cycleSeconds_.find(unit.dataId());
    if (known == cycleSeconds_.end()) {
        // A unit's first cycle becomes its average outright.
        cycleSeconds_[unit.dataId()] = seconds;
    } else {
        // An exponential average: an average of 2 s and a cycle of 4 s give 2 + 0.25 × 2 = 2.5 s.
        known->second += kNewCycleWeight * (seconds - known->second);
    }

    double load = 0;
    double pass = 0;
    bool everyUnitMeasured = true;
    for (const auto& each : units) {
        const auto measured = cycleSeconds_.find(each->dataId());
        if (measured == cycleSeconds_.end()) {
            everyUnitMeasured = false;
            continue;
        }
        SiteUnit& other = *each;
        const double period = std::chrono::duration<double>(other.health().delay()).count();
        // A unit whose period is zero adds nothing to the load.
        load += period > 0 ? measured->second / period : 0;
        if (other.health().online()) {
            pass += measured->second;
        }
    }
    load_.load = load;
    load_.passSeconds = pass;
    load_.known = everyUnitMeasured;
    // Until every unit has a figure, the load is partial, so no change is announced from it.
    if (!everyUnitMeasured) {
        return Change::None;
    }
    if (!load_.saturated && load > kSaturatedAbove) {
        load_.saturated = true;
        ++load_.saturations;
        load_.changedAt = std::chrono::system_clock::now();
        return Change::Saturated;
    }
    if (load_.saturated && load < kRecoveredBelow) {
        load_.saturated = false;
        load_.changedAt = std::chrono::system_clock::now();
        return Change::Recovered;
    }
    return Change::None;
}
