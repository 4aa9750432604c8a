#pragma once
// Which unit of a line to poll next, and whether the line keeps up.
//
// Each unit has its interval. The unit due earliest goes first, so when the
// line cannot serve every interval the most overdue unit is polled next and
// no unit starves: one that waits only grows more overdue until its turn.
// A unit offline is due once per back-off period, so a dead unit costs the
// line one time-out per period, never one per pass.
//
// The line's load is what its units ask of it: the sum over its units of
// their cycle time (averaged over recent cycles) over their period (the
// interval, or the back-off while offline). Above 1 the line is saturated:
// it polls back to back and each unit waits a pass, the time to poll every
// answering unit once. It counts as recovered below 0.9, so a load near 1
// is not announced again and again.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

class SiteUnit;

// What the line's schedule achieves; outlets read a copy.
struct LineLoad {
    // Every unit of the line has been polled, so the figures below hold.
    bool known = false;
    bool saturated = false;
    double load = 0;
    // Polling each answering unit once, back to back.
    double passSeconds = 0;
    // Times the line became saturated since it started.
    std::size_t saturations = 0;
    // When it last became saturated or recovered; the epoch before either.
    std::chrono::system_clock::time_point changedAt{};
};

class LineScheduler {
public:
    using Clock = std::chrono::steady_clock;
    enum class Change { None, Saturated, Recovered };

    static constexpr double kSaturatedAbove = 1.0;
    static constexpr double kRecoveredBelow = 0.9;

    // The unit to poll next (null when none may be): the one due earliest
    // of those that have not had their `cyclesPerUnit` cycles (0: no limit).
    static SiteUnit* next(const std::vector<std::unique_ptr<SiteUnit>>& units,
                          long cyclesPerUnit);

    // After a cycle of `unit` that took `took` (completed or failed): the
    // load again over `units`; says when the line has just become
    // saturated or recovered.
    Change cycleRan(const SiteUnit& unit, Clock::duration took,
                    const std::vector<std::unique_ptr<SiteUnit>>& units);

    const LineLoad& load() const { return load_; }

private:
    // Each cycle weighs this much in a unit's average cycle time.
    static constexpr double kNewCycleWeight = 0.25;

    // By data ID: a unit restarted by a reload keeps its figure.
    std::map<unsigned int, double> cycleSeconds_;
    LineLoad load_;
};
