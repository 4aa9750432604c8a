#pragma once
// Where a line's thread pins up what its schedule achieves (LineLoad) for
// everyone else to read, as a unit's board does for the unit.

#include "site/LineScheduler.h"

#include <mutex>

class LineBoard {
public:
    void pin(const LineLoad& load)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        load_ = load;
    }
    LineLoad load() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return load_;
    }

private:
    mutable std::mutex mutex_;
    LineLoad load_;
};
