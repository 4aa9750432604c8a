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
    UnitStatistics statistics() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return statistics_;
    }

private:
    mutable std::mutex mutex_;
    UnitSnapshotPtr snapshot_;
    UnitStatistics statistics_;
};
