#pragma once
// The one numbering of a site's events: each unit's alarm events and change
// reports get the next number of the unit's sequence before any outlet sees
// them, so MQTT, SNMP and webhooks carry the same number for the same event
// and a receiver that sees a gap knows it lost one.
//
// With a store the numbers never repeat across runs. Numbers are given from
// memory, so a line never waits for the store: the store holds a reservation
// ahead of the numbers given, renewed on a thread of its own, and the exact
// last number when the numbering ends. After a crash the numbering goes on
// after the reservation, leaving a gap (events may have been lost then);
// after a clean stop it goes on without one.

#include "site/SiteEvent.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

class SqliteHandle;

class EventNumbers {
public:
    // Numbers reserved ahead of the last given, per unit.
    static constexpr std::int64_t kReserveAhead = 1000;

    // In memory only: every unit starts again at 1 each run.
    EventNumbers();
    // Durable in the store at `storePath` (table event_numbers; numbers an
    // older store kept for MQTT alone are taken over). Reserves numbers for
    // `dataIds` and every unit the store knows before it returns. Throws
    // StoreError when the store cannot be opened or read.
    EventNumbers(const std::string& storePath, const std::vector<unsigned>& dataIds,
                 std::ostream& diagnostics);
    // Stores the last number given of each unit.
    ~EventNumbers();
    EventNumbers(const EventNumbers&) = delete;
    EventNumbers& operator=(const EventNumbers&) = delete;

    // Whether events of this kind are numbered.
    static bool numbers(SiteEventKind kind);
    // The unit's next number. Never waits for the store. Any thread.
    std::int64_t next(unsigned dataId);
    // The last number given to the unit (0: none yet).
    std::int64_t last(unsigned dataId) const;
    // `event` with its number, when its kind is numbered.
    SiteEvent numbered(SiteEvent event);

private:
    struct Unit {
        std::int64_t given = 0;
        std::int64_t reserved = 0;  // stored: no number up to it is given again
    };
    bool needsReserving(const Unit& unit) const;
    // Writes the reservations wanted (or, finally, the exact numbers).
    // False when the store refused; said once per outage.
    bool store(bool exact);
    void keepReserving();

    mutable std::mutex mutex_;
    std::condition_variable wanted_;
    std::map<unsigned, Unit> units_;
    std::unique_ptr<SqliteHandle> store_;
    std::ostream* diagnostics_ = nullptr;
    bool failing_ = false;
    bool stopping_ = false;
    bool reserveWanted_ = false;
    std::thread reserver_;
};
