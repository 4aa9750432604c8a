#pragma once
// The site's record of write attempts (WriteAudit.h), kept as they go: each
// attempt begins waiting or refused and is brought up to date as the unit
// answers and the next cycle reads it back. Every change goes to the store
// (the history writer's thread, never a line's); an attempt that has ended
// is printed once on the console; the latest are kept for the web outlet.
// Any thread.

#include "site/RegisterWrite.h"
#include "site/WriteAudit.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <vector>

class WriteAuditTrail {
public:
    static constexpr std::size_t kEndedKept = 500;
    using StoreSink = std::function<void(const WriteAuditEntry&)>;

    // `console`: where an ended attempt's line goes (none: nowhere).
    explicit WriteAuditTrail(std::ostream* console) : console_(console) {}

    // Every change from now on is handed to `store` too (empty: none).
    void setStore(StoreSink store);

    // A new attempt, waiting (or already refused); returns its number.
    std::uint64_t begin(WriteAuditEntry entry);
    void refused(std::uint64_t attempt, const std::string& reason);
    // The write's result from the unit's line (RegisterWrite.h).
    void answered(std::uint64_t attempt, int result);
    void readBack(std::uint64_t attempt, const ReadBack& back);

    // The latest attempts, newest first, at most `limit`, as they stand.
    std::vector<WriteAuditEntry> recent(std::size_t limit) const;

private:
    void change(std::uint64_t attempt, WriteOutcome outcome, const std::string& reason);
    // The console's line once an attempt has ended.
    void tell(const WriteAuditEntry& entry);

    std::ostream* console_;
    mutable std::mutex mutex_;  // guards the members below
    StoreSink store_;
    std::uint64_t last_ = 0;
    std::map<std::uint64_t, WriteAuditEntry> open_;  // not yet ended
    std::deque<WriteAuditEntry> ended_;              // oldest first
};
