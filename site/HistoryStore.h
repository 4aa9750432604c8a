#pragma once
// The history of a site in SQLite: one row per record a device saved (data
// ID, completion time, the 93-byte record). WAL mode, so readers (the
// export, a restart) never block the writer; prepared statements only.
// A connection is used by one thread at a time: the controller keeps one
// for writing (see HistoryBacklog), readers open their own.

#include "site/UnitSnapshot.h"
#include "site/WriteAudit.h"
#include "wire/HostError.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The store failed while it was read or written (damaged, locked by another
// program, disk full): what was read so far is not all there is. Names the
// file and the cause.
class HistoryStoreError : public InputError {
public:
    using InputError::InputError;
};

// Held by the one controller that writes a store, for as long as it runs:
// an exclusive lock on a file beside it (STORE.lock, holding the process
// ID), so a second controller on the same store is refused, not let to
// double the records and fight over the outbox.
class HistoryStoreLock {
public:
    // Throws InputError naming the other controller, or what keeps the lock
    // file from being made.
    explicit HistoryStoreLock(const std::string& storePath);
    ~HistoryStoreLock();
    HistoryStoreLock(const HistoryStoreLock&) = delete;
    HistoryStoreLock& operator=(const HistoryStoreLock&) = delete;

private:
    int descriptor_ = -1;
};

// Where a row stands in a unit's order (completion time, then the order
// rows were stored in): the order of forEach and of the export.
struct StoredPosition {
    std::int64_t completedMs = 0;
    std::int64_t rowId = 0;
};

struct StoredRecord {
    unsigned int dataId = 0;
    std::int64_t completedMs = 0;  // milliseconds since 1970 (UTC)
    std::vector<unsigned char> record;
    std::int64_t rowId = 0;
    StoredPosition position() const { return {completedMs, rowId}; }
};

struct StoredUnit {
    unsigned int dataId = 0;
    std::int64_t count = 0;
    std::int64_t firstMs = 0;
    std::int64_t lastMs = 0;
};

class HistoryStore {
public:
    static constexpr std::size_t kRecordSize = 93;

    // Opens (and if need be creates) the store. Throws InputError saying why
    // and what to do when it cannot be opened, or, unless `readOnly`, not
    // written.
    explicit HistoryStore(const std::string& path, bool readOnly = false);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    const std::string& path() const { return path_; }

    // False with `error` set when the row could not be written: what is
    // wrong with the store ("the disk is full (...)", "it is locked by
    // another program (...)", "it is damaged (...)").
    bool append(unsigned int dataId, std::int64_t completedMs, const unsigned char* record,
                std::size_t length, std::string& error);
    // Appends between begin() and commit() are one transaction: one commit
    // for many rows. False with `error` set as for append(); after a failed
    // append or commit, rollback().
    bool begin(std::string& error);
    bool commit(std::string& error);
    void rollback();
    // Whether the last write (append, begin, commit, keepActiveAlarms)
    // failed because another connection held the store locked past the
    // busy time-out.
    bool lastWriteWasLocked() const { return lastWriteLocked_; }
    // How long a write waits for a store another connection holds.
    void setBusyTimeout(int milliseconds);

    // Each of these reads to the end or throws HistoryStoreError, and
    // leaves no read open however it ends (the callback may throw too).
    // The unit's rows, newest first, at most `limit`.
    std::vector<StoredRecord> newest(unsigned int dataId, int limit);
    std::vector<StoredUnit> units();
    // The unit's rows from `fromMs` to `toMs` (both included), oldest first.
    void forEach(unsigned int dataId, std::int64_t fromMs, std::int64_t toMs,
                 const std::function<void(const StoredRecord&)>& each);
    // How many rows forEach would give.
    std::int64_t count(unsigned int dataId, std::int64_t fromMs, std::int64_t toMs);
    // The times of forEach's rows until `each` returns false. Their records
    // are not read out, but their places in the file are, so a damaged part
    // of the window is found.
    void forEachTime(unsigned int dataId, std::int64_t fromMs, std::int64_t toMs,
                     const std::function<bool(std::int64_t)>& each);
    // Reading a unit's rows from a position on (the MQTT readings outbox,
    // the web history a page at a time):
    // up to `limit` rows after `after`, oldest first;
    std::vector<StoredRecord> after(unsigned int dataId, StoredPosition after, int limit);
    // how many rows after `after` completed before `beforeMs`;
    std::int64_t countAfter(unsigned int dataId, StoredPosition after,
                            std::int64_t beforeMs = INT64_MAX);
    // the position of the row `offset` rows past the first one after `after`
    // (none when there are not that many);
    bool positionAfter(unsigned int dataId, StoredPosition after, std::int64_t offset,
                       StoredPosition& found);
    // the unit's newest row (false when it has none).
    bool newestPosition(unsigned int dataId, StoredPosition& found);
    // Deletes at most `batch` rows older than `beforeMs`; how many it deleted.
    int pruneBatch(std::int64_t beforeMs, int batch);
    // Throws HistoryStoreError when SQLite's quick check finds the file
    // damaged.
    void checkIntact();

    // The unit's active alarms, kept beside its records so that a restart
    // keeps their "since": `keepActiveAlarms` replaces them (false with
    // `error` set when it could not), `activeAlarms` reads them back (none
    // from a store that can only be read).
    bool keepActiveAlarms(unsigned int dataId, const std::vector<ActiveAlarm>& alarms,
                          std::string& error);
    std::vector<ActiveAlarm> activeAlarms(unsigned int dataId);

    // The audit of register writes (WriteAudit.h), written by the history
    // writer: a new row for an attempt (its number in `rowId`), then the
    // same row brought up to date; false with `error` set as for append().
    bool insertWriteAudit(const WriteAuditEntry& entry, std::int64_t& rowId, std::string& error);
    bool updateWriteAudit(std::int64_t rowId, const WriteAuditEntry& entry, std::string& error);
    // The attempts asked from `fromMs` to `toMs` (both included), oldest
    // first; with `newest` > 0 only that many of the newest, newest first.
    // None from a store written before the audit was kept.
    std::vector<WriteAuditEntry> writeAudit(std::int64_t fromMs, std::int64_t toMs,
                                            int newest = 0);

    static std::int64_t toMs(std::chrono::system_clock::time_point time);
    static std::chrono::system_clock::time_point fromMs(std::int64_t ms);

private:
    sqlite3_stmt* prepare(const char* sql);
    void execute(const char* sql);
    [[noreturn]] void fail(const std::string& what);
    // Whether the schema can be read; a store that cannot be read for want
    // of a writable folder is opened again as immutable.
    bool readable();
    void reopenImmutable();
    // SQLITE_ROW: true; SQLITE_DONE: false; anything else throws.
    bool stepRow(sqlite3_stmt* statement);

    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* newest_ = nullptr;
    sqlite3_stmt* units_ = nullptr;
    sqlite3_stmt* range_ = nullptr;
    sqlite3_stmt* prune_ = nullptr;
    sqlite3_stmt* clearAlarms_ = nullptr;
    sqlite3_stmt* keepAlarm_ = nullptr;
    sqlite3_stmt* readAlarms_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
    sqlite3_stmt* after_ = nullptr;
    sqlite3_stmt* countAfter_ = nullptr;
    sqlite3_stmt* positionAfter_ = nullptr;
    sqlite3_stmt* newestPosition_ = nullptr;
    sqlite3_stmt* times_ = nullptr;
    sqlite3_stmt* insertAudit_ = nullptr;  // prepared at the first use
    sqlite3_stmt* updateAudit_ = nullptr;
    static void bindAudit(sqlite3_stmt* statement, const WriteAuditEntry& entry);
    bool writeEnded(int result, std::string& error);

    bool lastWriteLocked_ = false;
};
