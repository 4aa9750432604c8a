/*
 * Gives out per-unit event numbers from memory while a background thread keeps one SQLite row per
 * unit, holding a reservation kReserveAhead past the last number given. The constructor loads the
 * stored rows, takes over an older mqtt_sequence table, writes the first reservations and only
 * then starts the reserver. next() wakes the reserver only when a unit's reservation runs low, and
 * the destructor stops the thread and stores the exact last numbers. mutex_ guards units_ and the
 * flags; writes to the store happen outside it.
 */
#include "site/EventNumbers.h"

#include "host/WholeText.h"
#include "site/SqliteHandle.h"

#include <chrono>

namespace {

// A reservation that cannot be stored is tried again this often.
constexpr auto kReserveRetry = std::chrono::seconds(1);

void createNumbersTable(SqliteHandle& store)
{
    // Creating the table and moving the old numbers share one transaction, so a crash leaves both
    // done or neither.
    Transaction transaction(store);
    store.execute(
        "CREATE TABLE IF NOT EXISTS event_numbers ("
        " data_id INTEGER PRIMARY KEY, last INTEGER NOT NULL)");
    // Stores of earlier versions numbered MQTT's events alone: their numbers
    // go on here, so events still waiting in the outbox keep theirs.
    Statement older(store,
                    "SELECT COUNT(*) FROM sqlite_master "
                    "WHERE type = 'table' AND name = 'mqtt_sequence'");
    older.step();
    const bool hasOlder = older.integer(0) > 0;
    older.reset();
    if (hasOlder) {
        // WHERE true lets SQLite parse an upsert on INSERT ... SELECT; on a conflict the larger
        // number is kept, so no number used under either table is given again.
        store.execute(
            "INSERT INTO event_numbers (data_id, last) "
            "SELECT data_id, last FROM mqtt_sequence WHERE true "
            "ON CONFLICT(data_id) DO UPDATE SET last = MAX(last, excluded.last);"
            "DROP TABLE mqtt_sequence");
    }
    transaction.commit();
}

}  // namespace

EventNumbers::EventNumbers() = default;

EventNumbers::EventNumbers(const std::string& storePath, const std::vector<unsigned>& dataIds,
                           std::ostream& diagnostics)
    : store_(std::make_unique<SqliteHandle>(storePath)), diagnostics_(&diagnostics)
{
    createNumbersTable(*store_);
    {
        Statement rows(*store_, "SELECT data_id, last FROM event_numbers");
        while (rows.step()) {
            // A stored number is the last run's reservation, or its exact last number after a
            // clean stop; e.g. a stored 2000 makes the next number 2001.
            Unit& unit = units_[static_cast<unsigned>(rows.integer(0))];
            unit.given = rows.integer(1);
            unit.reserved = unit.given;
        }
    }
    for (unsigned dataId : dataIds) {
        // Adds units the store does not know at 0/0, so they get their first reservation below.
        units_[dataId];
    }
    // Before the first event, so none can be numbered beyond what is stored.
    store(false);
    // Started after the first store, so it never races the constructor's write; if that write
    // failed, the thread's retries take over.
    reserver_ = std::thread([this] { keepReserving(); });
}

EventNumbers::~EventNumbers()
{
    // An in-memory numbering has no store and no thread, so there is nothing to join or write.
    if (!store_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wanted_.notify_one();
    // Joined before the exact store, so no reservation can be written after it.
    reserver_.join();
    // Exact writes each unit's given, below its reservation; e.g. given 1234 and reserved 2200
    // stores 1234, so the next run starts at 1235 without a gap.
    if (!store(true) && diagnostics_ != nullptr) {
        WholeText(*diagnostics_)
            << "the event numbers could not be stored in \"" << store_->path()
            << "\"; the next run goes on after the numbers reserved, leaving a gap"
            << "\n";
    }
}

bool EventNumbers::numbers(SiteEventKind kind)
{
    return kind == SiteEventKind::AlarmRaised || kind == SiteEventKind::AlarmCleared ||
           kind == SiteEventKind::ChangeReport;
}

bool EventNumbers::needsReserving(const Unit& unit) const
{
    // Low when fewer than 500 numbers remain; e.g. reserved 2000 and given 1501 leave 499.
    return unit.reserved - unit.given < kReserveAhead / 2;
}

std::int64_t EventNumbers::next(unsigned dataId)
{
    std::int64_t number = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unknown dataId is added at 0; its first number is 1, and reserved 0 minus given 1 is
        // below the threshold, so a reservation is wanted at once.
        Unit& unit = units_[dataId];
        number = ++unit.given;
        // reserveWanted_ allows one wake per pending request; the in-memory numbering never
        // reserves.
        if (store_ && needsReserving(unit) && !reserveWanted_) {
            reserveWanted_ = true;
            wake = true;
        }
    }
    if (wake) {
        // Notified after the lock is released, so the reserver does not wake only to block on the
        // mutex.
        wanted_.notify_one();
    }
    return number;
}

std::int64_t EventNumbers::last(unsigned dataId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = units_.find(dataId);
    // A unit never seen reports 0 and, unlike in next(), is not added.
    return found == units_.end() ? 0 : found->second.given;
}

SiteEvent EventNumbers::numbered(SiteEvent event)
{
    if (numbers(event.kind)) {
        // Only alarm and change-report kinds take a number; other events pass unchanged.
        event.sequence = next(event.dataId);
    }
    return event;
}

bool EventNumbers::store(bool exact)
{
    // Targets are copied under the lock and written without it, so next() never waits for the
    // store.
    std::map<unsigned, std::int64_t> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [dataId, unit] : units_) {
            if (exact) {
                targets[dataId] = unit.given;
            } else if (needsReserving(unit)) {
                // E.g. given 1501 gives a target of 2501.
                targets[dataId] = unit.given + kReserveAhead;
            }
        }
        // Cleared before the write; a failure sets it again so the reserver retries.
        reserveWanted_ = false;
    }
    if (targets.empty()) {
        return true;
    }
    try {
        Transaction transaction(*store_);
        Statement write(*store_,
                        "INSERT INTO event_numbers (data_id, last) VALUES (?1, ?2) "
                        "ON CONFLICT(data_id) DO UPDATE SET last = excluded.last");
        for (const auto& [dataId, target] : targets) {
            write.bind(1, static_cast<std::int64_t>(dataId)).bind(2, target).run();
        }
        transaction.commit();
    } catch (const StoreError& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Said only at the start of an outage; failing_ also switches the reserver to retries
        // every kReserveRetry.
        if (!failing_ && diagnostics_ != nullptr) {
            WholeText(*diagnostics_)
                << "the event numbers cannot be stored in \"" << store_->path() << "\" ("
                << error.reason() << "); events are numbered on and the store is tried again"
                << "\n";
        }
        failing_ = true;
        reserveWanted_ = true;
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [dataId, target] : targets) {
        // reserved moves only after the commit, so a failed write leaves the unit still needing a
        // reservation.
        units_[dataId].reserved = target;
    }
    // Recovery is said only when an outage was said.
    if (failing_ && diagnostics_ != nullptr) {
        WholeText(*diagnostics_) << "the event numbers are stored in \"" << store_->path()
                                 << "\" again"
                                 << "\n";
    }
    failing_ = false;
    return true;
}

void EventNumbers::keepReserving()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (failing_) {
            // While failing it wakes every second without a request; reserveWanted_, set again by
            // the failure, then makes it store.
            wanted_.wait_for(lock, kReserveRetry, [this] { return stopping_; });
        } else {
            wanted_.wait(lock, [this] { return stopping_ || reserveWanted_; });
        }
        if (stopping_) {
            return;
        }
        // A wake with nothing requested goes round again.
        if (!reserveWanted_) {
            continue;
        }
        // store() takes the same non-recursive mutex, so the lock is released around the call.
        lock.unlock();
        store(false);
        lock.lock();
    }
}
