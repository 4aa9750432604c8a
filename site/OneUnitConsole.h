#pragma once
// What a one-unit run prints as its unit's cycles end. It watches the unit
// on the unit's line thread, so each cycle's lines are out before the next
// cycle's trace: the signals of each completed cycle in columns (or with
// --json the document), alarms raised and cleared, change reports, failed
// cycles; the values restored from the history first. The register writes
// asked for on the command line go to the unit through the site's queue
// once a cycle has completed, one after another, each result printed. At
// the end: writes never sent, and the run's statistics.

#include "site/ConsoleReport.h"
#include "site/HostOptions.h"
#include "site/SiteUnit.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

class Site;

struct OneUnitConsoleSettings {
    bool json = false;
    long cycles = 0;  // 0: until stopped
    std::vector<WriteRequest> writes;
};

class OneUnitConsole {
public:
    OneUnitConsole(Site& site, OutputStreams& streams, OneUnitConsoleSettings settings);

    ConsoleReport& report() { return report_; }
    // Before the site starts (see Site::beforeStart): the unit to watch.
    void watch(SiteUnit& unit);
    // Any thread: the cycles asked for have ended and every write has its
    // answer (never with no cycle count: such a run ends when stopped).
    bool done() const { return done_; }
    // Once the site has stopped: says which writes were never sent, prints
    // the statistics and gives them.
    PollStatistics finish(bool interrupted);

private:
    void turnEnded(SiteUnit& unit, const SiteUnit::Turn& turn);
    void printCompletion(SiteUnit& unit, const SiteUnit::Turn& turn);
    void printRestored(SiteUnit& unit);
    // Queues the write at `index`, the next once it is answered.
    void queueWrite(std::size_t index);
    void writeAnswered(std::size_t index, int result);
    void checkDone();

    Site& site_;
    ConsoleReport report_;
    OneUnitConsoleSettings settings_;
    SiteUnit* unit_ = nullptr;
    std::chrono::steady_clock::time_point started_;
    std::chrono::system_clock::time_point startedAt_;
    // Line thread's own (or after the line stopped).
    long cyclesEnded_ = 0;
    bool writesQueued_ = false;
    std::size_t writesAnswered_ = 0;
    long writesFailed_ = 0;
    std::atomic<bool> done_{false};
};
