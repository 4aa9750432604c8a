#pragma once
// Where a unit's line thread pins up the unit's latest snapshot and counts
// for everyone else to read. Shared between the unit (writer) and the site
// (readers), so a reader never touches the unit itself.

#include "site/UnitSnapshot.h"
#include "site/UnitStatistics.h"

#include <mutex>

class UnitBoard {
public:
    void pin(UnitSnapshotPtr snapshot)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot_ = std::move(snapshot);
    }
    void pin(const UnitStatistics& statistics)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        statistics_ = statistics;
    }
    UnitSnapshotPtr snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return snapshot_;
    }
    // The history writer's thread: the unit's records written and lost.
    void countHistory(std::size_t written, std::size_t failed)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        historyWritten_ += written;
        historyFailed_ += failed;
    }
    UnitStatistics statistics() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        UnitStatistics statistics = statistics_;
        statistics.historyWritten = historyWritten_;
        statistics.historyFailed = historyFailed_;
        return statistics;
    }

private:
    mutable std::mutex mutex_;
    UnitSnapshotPtr snapshot_;
    UnitStatistics statistics_;
    std::size_t historyWritten_ = 0;
    std::size_t historyFailed_ = 0;
};
