#pragma once
// The readings outbox: every reading a unit completed reaches the broker,
// in order, across lost connections and restarts. Nothing is stored twice:
// the readings are the history's own rows, and the outbox keeps per unit
// only a cursor (table mqtt_readings): where its last acknowledged reading
// stands in the unit's order and that reading's sequence number. A reading
// is numbered when it is first handed over, one more than the one before,
// so the same row always gets the same number, also when it is sent again
// after a restart. Bounded per unit by count and by age: the oldest waiting
// readings are dropped, counted, and skipped in the numbering, so the gap
// shows.

#include "site/HistoryStore.h"
#include "site/SqliteHandle.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

struct OutgoingReading {
    unsigned dataId = 0;
    std::int64_t sequence = 0;
    StoredRecord row;
    bool again = false;  // in flight when the connection was lost
};

struct ReadingsBacklog {
    long waiting = 0;          // stored, not yet acknowledged by the broker
    std::int64_t oldestMs = 0; // completion time of the oldest waiting; 0: none waits
    long dropped = 0;          // dropped by the bounds since the start
};

class ReadingsOutbox {
public:
    // `store` keeps the cursors; the readings are read from the history at
    // `historyPath` (a connection of the outbox's own). Throws StoreError or
    // HistoryStoreError.
    ReadingsOutbox(SqliteHandle& store, const std::string& historyPath, long limitPerUnit,
                   std::chrono::seconds maxAge);

    // A unit seen for the first time starts after its newest stored row:
    // turning readings on does not send a store's whole past.
    void setUnits(const std::vector<unsigned>& dataIds);
    // New rows of the unit may be there (a completed cycle).
    void stored(unsigned dataId);

    // The oldest reading not yet handed over, of all units; taken with
    // handedOver(). Throws HistoryStoreError when the history cannot be read.
    std::optional<OutgoingReading> next();
    // `messageId` < 0: not sent (the device refused the record): counted
    // as dropped.
    void handedOver(const OutgoingReading& reading, int messageId);
    // False when `messageId` is not one of the readings'.
    bool acknowledged(int messageId);
    // What was in flight is handed over again after the reconnect, before
    // anything newer of its unit, so the stream stays in order (the client
    // library's own copies may come too: the same numbers, the same text).
    void connectionLost();
    std::size_t inFlight() const { return inFlight_.size(); }

    // Drops what is past the bounds and counts what waits; every second or
    // so. Throws HistoryStoreError or StoreError.
    void enforceBounds(std::chrono::system_clock::time_point now);
    // Writes the cursors moved since the last time, in one transaction
    // (once a second, and at the end). Throws StoreError, and then they are
    // written at the next call.
    void writeCursors();
    ReadingsBacklog backlog() const { return backlog_; }
    // True the first time readings were dropped since the backlog was last
    // empty, so a full outbox is said once, not once per reading.
    bool takeDropNotice();

private:
    // Handed over, in order: a reading, or readings dropped (done at once).
    struct Step {
        static constexpr int kNotSent = -1;     // dropped, or a record refused
        static constexpr int kToSendAgain = -2; // in flight when the connection was lost
        int messageId = kNotSent;
        StoredPosition position;  // of the reading, or of the last dropped
        std::int64_t sequence = 0;
        bool done = false;
        StoredRecord row;  // a reading's, to send it again
    };
    struct UnitCursor {
        StoredPosition acknowledged;
        std::int64_t acknowledgedSequence = 0;
        StoredPosition handed;
        std::int64_t handedSequence = 0;
        std::deque<Step> steps;            // handed over, not yet settled
        std::deque<StoredRecord> fetched;  // read after `handed`, not yet handed over
        bool mayHaveMore = true;
        bool unwritten = false;
    };

    void drop(unsigned dataId, UnitCursor& unit, std::int64_t count);
    void settle(unsigned dataId, UnitCursor& unit);
    void writeCursor(unsigned dataId, UnitCursor& unit);

    SqliteHandle& store_;
    HistoryStore history_;
    long limitPerUnit_;
    std::chrono::seconds maxAge_;
    std::map<unsigned, UnitCursor> units_;
    std::map<int, unsigned> inFlight_;  // message ID -> unit
    ReadingsBacklog backlog_;
    bool dropPending_ = false;
    bool dropReported_ = false;
    Statement readCursor_;
    Statement writeCursor_;
};
