/*
 * Feeds history rows to the broker per unit. next reads ahead and picks the oldest reading of all
 * units, handedOver numbers it and records a step, and acknowledged marks that step done. settle
 * then moves the acknowledged cursor over done steps from the front, and writeCursors persists
 * moved cursors in batches. enforceBounds drops rows past the limits and recounts the backlog, and
 * connectionLost turns in-flight steps back into readings to send again.
 */
#include "mqtt/ReadingsOutbox.h"

#include <algorithm>
#include <limits>

namespace {

// Rows read ahead per unit and query.
constexpr int kReadingsFetch = 64;

// Before a unit's first row.
constexpr StoredPosition kBeforeEverything{std::numeric_limits<std::int64_t>::min(), 0};

// One row per unit, keyed by data ID; created in the initializer list before readCursor_ and
// writeCursor_ are prepared.
SqliteHandle& withReadingsTable(SqliteHandle& store)
{
    store.execute("CREATE TABLE IF NOT EXISTS mqtt_readings ("
                  " data_id INTEGER PRIMARY KEY, completed_ms INTEGER NOT NULL,"
                  " row_id INTEGER NOT NULL, seq INTEGER NOT NULL)");
    return store;
}

}  // namespace

ReadingsOutbox::ReadingsOutbox(SqliteHandle& store, const std::string& historyPath,
                               long limitPerUnit, std::chrono::seconds maxAge)
    : store_(withReadingsTable(store)),
      history_(historyPath),
      limitPerUnit_(limitPerUnit),
      maxAge_(maxAge),
      readCursor_(store_, "SELECT completed_ms, row_id, seq FROM mqtt_readings WHERE data_id = ?1"),
      writeCursor_(store_,
                   "INSERT INTO mqtt_readings (data_id, completed_ms, row_id, seq) "
                   "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(data_id) DO UPDATE SET "
                   "completed_ms = ?2, row_id = ?3, seq = ?4")
{
}

void ReadingsOutbox::setUnits(const std::vector<unsigned>& dataIds)
{
    for (unsigned dataId : dataIds) {
        if (units_.count(dataId) != 0) {
            continue;
        }
        UnitCursor unit;
        bool known = false;
        {
            ResetOnExit resetting(readCursor_);
            readCursor_.bind(1, static_cast<std::int64_t>(dataId));
            if (readCursor_.step()) {
                unit.acknowledged = {readCursor_.integer(0), readCursor_.integer(1)};
                unit.acknowledgedSequence = readCursor_.integer(2);
                known = true;
            }
        }
        // A new unit starts after the history's newest row, or before everything when the history
        // has none, with sequence 0 so its first reading is number 1. Writing this start at once
        // keeps a restart from starting later and skipping rows stored meanwhile.
        if (!known) {
            if (!history_.newestPosition(dataId, unit.acknowledged)) {
                unit.acknowledged = kBeforeEverything;
            }
            unit.unwritten = true;
        }
        unit.handed = unit.acknowledged;
        unit.handedSequence = unit.acknowledgedSequence;
        auto& added = units_[dataId] = std::move(unit);
        if (added.unwritten) {
            writeCursor(dataId, added);
            added.unwritten = false;
        }
    }
}

void ReadingsOutbox::stored(unsigned dataId)
{
    const auto unit = units_.find(dataId);
    if (unit != units_.end()) {
        unit->second.mayHaveMore = true;
    }
}

std::optional<OutgoingReading> ReadingsOutbox::next()
{
    std::optional<OutgoingReading> oldest;
    for (auto& [dataId, unit] : units_) {
        std::optional<OutgoingReading> candidate;
        // A reading lost with a connection goes first, under its old number, so the unit's stream
        // stays in order.
        for (const Step& step : unit.steps) {
            if (step.messageId == Step::kToSendAgain) {
                candidate = OutgoingReading{dataId, step.sequence, step.row, true};
                break;
            }
        }
        if (!candidate) {
            // Reads ahead only when the buffer is empty. A batch shorter than kReadingsFetch means
            // the history is exhausted until stored() or enforceBounds sets mayHaveMore again.
            if (unit.fetched.empty() && unit.mayHaveMore) {
                const std::vector<StoredRecord> rows =
                    history_.after(dataId, unit.handed, kReadingsFetch);
                unit.fetched.assign(rows.begin(), rows.end());
                unit.mayHaveMore = rows.size() == static_cast<std::size_t>(kReadingsFetch);
            }
            if (!unit.fetched.empty()) {
                candidate = OutgoingReading{dataId, unit.handedSequence + 1, unit.fetched.front()};
            }
        }
        // Strict < keeps the first of equal completion times, which is the lowest data ID since
        // units_ is an ordered map.
        if (candidate && (!oldest || candidate->row.completedMs < oldest->row.completedMs)) {
            oldest = std::move(candidate);
        }
    }
    return oldest;
}

void ReadingsOutbox::handedOver(const OutgoingReading& reading, int messageId)
{
    UnitCursor& unit = units_.at(reading.dataId);
    if (reading.again) {
        for (Step& step : unit.steps) {
            if (step.messageId == Step::kToSendAgain) {
                // A refused resend leaves the step marked to send again, so next() offers it once
                // more.
                step.messageId = messageId < 0 ? Step::kToSendAgain : messageId;
                break;
            }
        }
        if (messageId >= 0) inFlight_[messageId] = reading.dataId;
        return;
    }
    unit.fetched.pop_front();
    unit.handed = reading.row.position();
    unit.handedSequence = reading.sequence;
    // A refused record gets no message ID and its step is done at once. settle passes over it, and
    // its number is a gap counted as dropped.
    unit.steps.push_back({messageId < 0 ? Step::kNotSent : messageId, unit.handed,
                          reading.sequence, messageId < 0, reading.row});
    if (messageId < 0) {
        ++backlog_.dropped;
        dropPending_ = true;
        settle(reading.dataId, unit);
        return;
    }
    inFlight_[messageId] = reading.dataId;
}

bool ReadingsOutbox::acknowledged(int messageId)
{
    const auto entry = inFlight_.find(messageId);
    if (entry == inFlight_.end()) {
        return false;
    }
    const unsigned dataId = entry->second;
    inFlight_.erase(entry);
    UnitCursor& unit = units_.at(dataId);
    for (Step& step : unit.steps) {
        if (step.messageId == messageId) {
            step.done = true;
            break;
        }
    }
    settle(dataId, unit);
    // Counted again at the next bounds check; until then, one fewer.
    backlog_.waiting = std::max(0L, backlog_.waiting - 1);
    return true;
}

// Advances the stored cursor over the steps done from the front: a reading
// acknowledged after a later one is only counted once all before it are.
void ReadingsOutbox::settle(unsigned dataId, UnitCursor& unit)
{
    bool moved = false;
    // E.g. with steps 5, 6 and 7 and only 6 done, nothing moves. Once 5 is done, the cursor takes
    // 6's position and sequence, and 7 remains.
    while (!unit.steps.empty() && unit.steps.front().done) {
        unit.acknowledged = unit.steps.front().position;
        unit.acknowledgedSequence = unit.steps.front().sequence;
        unit.steps.pop_front();
        moved = true;
    }
    // Written with the others about once a second (writeCursors), not at
    // every acknowledgement: a write per reading would keep the history's
    // writer waiting for the store. Until then a restart sends these
    // readings again, under the same numbers.
    if (moved) {
        unit.unwritten = true;
    }
    (void)dataId;
}

void ReadingsOutbox::writeCursor(unsigned dataId, UnitCursor& unit)
{
    writeCursor_.bind(1, static_cast<std::int64_t>(dataId))
        .bind(2, unit.acknowledged.completedMs)
        .bind(3, unit.acknowledged.rowId)
        .bind(4, unit.acknowledgedSequence)
        .run();
}

void ReadingsOutbox::writeCursors()
{
    if (std::none_of(units_.begin(), units_.end(),
                     [](const auto& each) { return each.second.unwritten; })) {
        return;
    }
    Transaction transaction(store_);
    for (auto& [dataId, unit] : units_) {
        if (unit.unwritten) {
            writeCursor(dataId, unit);
        }
    }
    transaction.commit();
    // Flags are cleared only after the commit, so a throwing write leaves them set. Every
    // unwritten unit was written in the loop above.
    for (auto& [dataId, unit] : units_) {
        (void)dataId;
        unit.unwritten = false;
    }
}

void ReadingsOutbox::connectionLost()
{
    inFlight_.clear();
    for (auto& [dataId, unit] : units_) {
        (void)dataId;
        for (Step& step : unit.steps) {
            // Steps not yet done are the ones handed to the connection, since dropped and refused
            // steps start out done. From here, next() hands them over again.
            if (!step.done) step.messageId = Step::kToSendAgain;
        }
    }
}

// Drops the oldest readings not yet handed over; those in flight stay.
void ReadingsOutbox::drop(unsigned dataId, UnitCursor& unit, std::int64_t count)
{
    StoredPosition last;
    // positionAfter with count - 1 finds the count-th row after handed, e.g. the third for count
    // 3. When the history holds fewer rows, or count is not positive, nothing is dropped.
    if (count <= 0 || !history_.positionAfter(dataId, unit.handed, count - 1, last)) {
        return;
    }
    // Buffered rows may now lie behind the new handed position, so they are read again.
    unit.fetched.clear();
    unit.mayHaveMore = true;
    unit.handed = last;
    // The skipped numbers stay unused: dropping 3 after sequence 10 makes the next reading number
    // 14.
    unit.handedSequence += count;
    unit.steps.push_back({Step::kNotSent, last, unit.handedSequence, true, {}});
    backlog_.dropped += static_cast<long>(count);
    dropPending_ = true;
    settle(dataId, unit);
}

void ReadingsOutbox::enforceBounds(std::chrono::system_clock::time_point now)
{
    const std::int64_t tooOld = HistoryStore::toMs(now - maxAge_);
    long waiting = 0;
    std::int64_t oldestMs = 0;
    for (auto& [dataId, unit] : units_) {
        // Set for every unit so next() reads again after drops.
        unit.mayHaveMore = true;
        drop(dataId, unit, history_.countAfter(dataId, unit.handed, tooOld));
        // E.g. 130 rows after handed with a limit of 100 drops the 30 oldest. At or under the
        // limit the difference is not positive, and nothing is dropped.
        drop(dataId, unit, history_.countAfter(dataId, unit.handed) - limitPerUnit_);
        // The count starts at the acknowledged cursor, so readings in flight count as waiting. The
        // oldest is the first row after that cursor, and 0 stays the mark for none.
        waiting += static_cast<long>(history_.countAfter(dataId, unit.acknowledged));
        StoredPosition first;
        if (history_.positionAfter(dataId, unit.acknowledged, 0, first) &&
            (oldestMs == 0 || first.completedMs < oldestMs)) {
            oldestMs = first.completedMs;
        }
    }
    backlog_.waiting = waiting;
    backlog_.oldestMs = oldestMs;
    if (waiting == 0) {
        dropReported_ = false;
    }
}

bool ReadingsOutbox::takeDropNotice()
{
    if (!dropPending_) {
        return false;
    }
    dropPending_ = false;
    if (dropReported_) {
        return false;
    }
    dropReported_ = true;
    return true;
}
