/*
 * Keeps unit records, each unit's active alarms and the write audit in one SQLite connection. The
 * constructor takes the write setup, prepares every fixed statement once, and each method binds,
 * steps and resets them; ResetOnExit makes sure each read ends. Setup failures go through fail,
 * which closes the connection and throws HistoryStoreError. Read failures in stepRow also throw.
 * Writes instead return false with text from storeProblem and record in lastWriteLocked_ whether a
 * lock was the cause. HistoryStoreLock is a separate lock file that keeps a second controller off
 * the same store.
 */
#include "site/HistoryStore.h"

#include "wire/HostError.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

// One transaction: page 1 is written once, not once per statement, which
// keeps a new store small enough to start under a tight file-size limit.
const char* const kSchema =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS records ("
    " data_id INTEGER NOT NULL,"
    " completed_ms INTEGER NOT NULL,"
    " record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_by_unit ON records (data_id, completed_ms);"
    "CREATE INDEX IF NOT EXISTS records_by_time ON records (completed_ms);"
    // Added later: a store made before it gets it when next opened for writing.
    "CREATE TABLE IF NOT EXISTS active_alarms ("
    " data_id INTEGER NOT NULL,"
    " alarm_id TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " since_ms INTEGER NOT NULL,"
    " value TEXT NOT NULL,"
    " limit_text TEXT NOT NULL,"
    " PRIMARY KEY (data_id, alarm_id)) WITHOUT ROWID;"
    "COMMIT;";

// Made at the first write attempt stored, so a store that never sees one
// stays as small as before (WriteAudit.h).
const char* const kWriteAuditSchema =
    "CREATE TABLE IF NOT EXISTS write_audit ("
    " id INTEGER PRIMARY KEY,"
    " asked_ms INTEGER NOT NULL,"
    " outlet TEXT NOT NULL,"
    " who TEXT NOT NULL,"
    " data_id INTEGER NOT NULL,"
    " register INTEGER NOT NULL,"
    " old_values TEXT NOT NULL,"
    " new_values TEXT NOT NULL,"
    " outcome TEXT NOT NULL,"
    " reason TEXT NOT NULL,"
    " answered_ms INTEGER NOT NULL,"
    " ended_ms INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS write_audit_by_time ON write_audit (asked_ms);";

// A busy store (another line writing, a prune) is waited for this long.
constexpr int kBusyTimeoutMs = 5000;

// What is wrong with the store, in words that lead to the cause: neither a
// lock nor damage is blamed on free space.
std::string storeProblem(const std::string& path, int code, const std::string& said)
{
    const std::string store = "history store " + path;
    // Extended result codes are on, so the low byte gives the primary code: SQLITE_BUSY_SNAPSHOT,
    // for example, is treated as SQLITE_BUSY.
    switch (code & 0xff) {
    case SQLITE_CORRUPT:
        return store + " is damaged (" + said +
               "); move it aside and the controller starts a new one, or recover its rows "
               "with sqlite3's .recover";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return store + " is locked by another program (" + said + ")";
    case SQLITE_FULL:
        return store + " cannot grow: the disk is full (" + said + ")";
    default:
        return store + " cannot be used (" + said + ")";
    }
}

// Resets a statement however the scope is left, so no read stays open
// (an open read keeps the WAL from being checkpointed: it grows without
// bound).
class ResetOnExit {
public:
    // Holds the statement only to reset it; it neither owns nor finalizes it.
    explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
    ~ResetOnExit() { sqlite3_reset(statement_); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    sqlite3_stmt* statement_;
};

}  // namespace

// Takes an exclusive flock on storePath plus ".lock" and writes this process's ID into the file.
// The lock lasts while the descriptor is open, and the destructor releases it by closing the
// descriptor. O_CLOEXEC keeps child processes from inheriting the lock.
HistoryStoreLock::HistoryStoreLock(const std::string& storePath)
{
    const std::string lockPath = storePath + ".lock";
    descriptor_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor_ < 0) {
        throw InputError("history store " + storePath + ": cannot open its lock file " +
                         lockPath + " (" + std::strerror(errno) +
                         "); check that its directory exists and is writable, or name another "
                         "file");
    }
    // LOCK_NB fails at once instead of waiting. When another process holds the lock, up to 31
    // bytes of its ID text are read to name it in the message. The buffer keeps one zero byte at
    // the end.
    if (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved before pread and close can change it.
        const int error = errno;
        char holder[32] = {};
        const ssize_t got = ::pread(descriptor_, holder, sizeof holder - 1, 0);
        ::close(descriptor_);
        descriptor_ = -1;
        if (error == EWOULDBLOCK) {
            const std::string process =
                got > 0 ? " (process " + std::string(holder, static_cast<std::size_t>(got)) + ")"
                        : "";
            throw InputError("history store " + storePath + " is in use by another controller" +
                             process + "; stop that one, or give this site another history file");
        }
        throw InputError("history store " + storePath + ": cannot lock " + lockPath + " (" +
                         std::strerror(error) + ")");
    }
    // The file is truncated first so a shorter ID does not keep digits left over from a longer
    // one.
    const std::string self = std::to_string(::getpid());
    if (::ftruncate(descriptor_, 0) != 0 ||
        ::pwrite(descriptor_, self.data(), self.size(), 0) != static_cast<ssize_t>(self.size())) {
        // The lock holds without the process ID; only the message would lack it.
    }
}

HistoryStoreLock::~HistoryStoreLock()
{
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

HistoryStore::HistoryStore(const std::string& path, bool readOnly) : path_(path)
{
    // A read-only open never creates the file; a writing open creates a missing one.
    const int flags = readOnly ? SQLITE_OPEN_READONLY
                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        fail(readOnly ? "cannot open it" : "cannot open or create it");
    }
    // A read-only open succeeds even where the store cannot be read. This query shows the failure,
    // and a read-only folder or an absent WAL shared-memory file leads to the immutable reopen.
    if (readOnly && !readable()) {
        const int code = sqlite3_errcode(db_) & 0xff;
        if (code == SQLITE_READONLY || code == SQLITE_CANTOPEN) {
            reopenImmutable();
        }
    }
    // Set after a possible reopen, so it applies to the handle that is kept.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    if (!readOnly) {
        // SQLite can open the file read-only despite the writing flags when its permissions forbid
        // writing. That is refused here rather than failing at the first append.
        if (sqlite3_db_readonly(db_, "main") == 1) {
            fail("it can only be read");
        }
        execute("PRAGMA journal_mode=WAL");
        // In WAL mode NORMAL loses nothing when the process is killed; only
        // a power loss can take back the last commits.
        execute("PRAGMA synchronous=NORMAL");
        execute(kSchema);
    }
    // insert_ and prune_ stay null on a read-only store, so writing or pruning needs a writable
    // one.
    insert_ = readOnly ? nullptr
                       : prepare("INSERT INTO records (data_id, completed_ms, record) "
                                 "VALUES (?1, ?2, ?3)");
    newest_ = prepare("SELECT data_id, completed_ms, record FROM records WHERE data_id = ?1 "
                      "ORDER BY completed_ms DESC, rowid DESC LIMIT ?2");
    units_ = prepare("SELECT data_id, COUNT(*), MIN(completed_ms), MAX(completed_ms) "
                     "FROM records GROUP BY data_id ORDER BY data_id");
    range_ = prepare("SELECT data_id, completed_ms, record FROM records WHERE data_id = ?1 "
                     "AND completed_ms BETWEEN ?2 AND ?3 ORDER BY completed_ms, rowid");
    prune_ = readOnly ? nullptr
                      : prepare("DELETE FROM records WHERE rowid IN (SELECT rowid FROM records "
                                "WHERE completed_ms < ?1 ORDER BY completed_ms LIMIT ?2)");
    if (!readOnly) {
        // Only for writing: a store read by an older layout may lack the table.
        clearAlarms_ = prepare("DELETE FROM active_alarms WHERE data_id = ?1");
        keepAlarm_ = prepare("INSERT INTO active_alarms "
                             "(data_id, alarm_id, name, since_ms, value, limit_text) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        readAlarms_ = prepare("SELECT alarm_id, name, since_ms, value, limit_text "
                              "FROM active_alarms WHERE data_id = ?1 ORDER BY alarm_id");
    }
    count_ = prepare("SELECT COUNT(*) FROM records WHERE data_id = ?1 "
                     "AND completed_ms BETWEEN ?2 AND ?3");
    // Row values keep to the index on (data_id, completed_ms), whose last
    // column is the rowid.
    after_ = prepare("SELECT data_id, completed_ms, record, rowid FROM records WHERE data_id = ?1 "
                     "AND (completed_ms, rowid) > (?2, ?3) ORDER BY completed_ms, rowid LIMIT ?4");
    // Counts rows strictly after the position and strictly before beforeMs.
    countAfter_ = prepare("SELECT COUNT(*) FROM records WHERE data_id = ?1 "
                          "AND (completed_ms, rowid) > (?2, ?3) AND completed_ms < ?4");
    // OFFSET skips that many rows past the position: an offset of 0 gives the very next row.
    positionAfter_ = prepare("SELECT completed_ms, rowid FROM records WHERE data_id = ?1 "
                             "AND (completed_ms, rowid) > (?2, ?3) ORDER BY completed_ms, rowid "
                             "LIMIT 1 OFFSET ?4");
    newestPosition_ = prepare("SELECT completed_ms, rowid FROM records WHERE data_id = ?1 "
                              "ORDER BY completed_ms DESC, rowid DESC LIMIT 1");
    times_ = prepare("SELECT completed_ms, length(record) FROM records WHERE data_id = ?1 "
                     "AND completed_ms BETWEEN ?2 AND ?3 ORDER BY completed_ms");
}

void HistoryStore::setBusyTimeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

// Reading sqlite_master forces the file, and its WAL if any, to be read. This makes a store that
// opened but cannot be read show itself.
bool HistoryStore::readable()
{
    return sqlite3_exec(db_, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr,
                        nullptr) == SQLITE_OK;
}

void HistoryStore::reopenImmutable()
{
    // In a folder this user cannot write, SQLite cannot make the WAL's
    // shared-memory file. Without a WAL file every row is in the store
    // itself, and it is read as it is; with one, rows would be missed.
    std::error_code error;
    // file_size with an error code returns the largest value on failure. The !error test keeps a
    // missing -wal file from counting as one with rows.
    if (std::filesystem::file_size(path_ + "-wal", error) > 0 && !error) {
        fail("its folder cannot be written and " + path_ +
             "-wal holds rows not yet in it; copy the store with its -wal file to a folder "
             "you can write");
    }
    sqlite3_close(db_);
    db_ = nullptr;
    // A URI: the path with the characters it gives a meaning escaped.
    std::string uri = "file:";
    // Escapes only the characters a URI gives meaning to: a path /data/a#1.db becomes
    // file:/data/a%231.db, because '#' is 0x23.
    for (const char c : path_) {
        if (c == '%' || c == '?' || c == '#') {
            static const char hex[] = "0123456789ABCDEF";
            uri += '%';
            uri += hex[static_cast<unsigned char>(c) >> 4];
            uri += hex[static_cast<unsigned char>(c) & 15];
        } else {
            uri += c;
        }
    }
    // immutable=1 makes SQLite read the file without locks or the shared-memory file, which is
    // what an unwritable folder cannot provide.
    uri += "?immutable=1";
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(uri.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        fail("cannot open it");
    }
}

HistoryStore::~HistoryStore()
{
    // sqlite3_finalize on a null statement does nothing, so statements never prepared on a
    // read-only store, or the audit ones never used, need no test.
    for (sqlite3_stmt* statement :
         {insert_, newest_, units_, range_, prune_, count_, clearAlarms_, keepAlarm_,
          readAlarms_, after_, countAfter_, positionAfter_, newestPosition_, times_,
          insertAudit_, updateAudit_}) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
}

void HistoryStore::fail(const std::string& what)
{
    // A null db_ at this point means sqlite3_open_v2 could not allocate a handle at all, so the
    // message falls back to out of memory.
    std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    const int code = db_ != nullptr ? sqlite3_errcode(db_) & 0xff : SQLITE_NOMEM;
    // Damage and locks have their own words: neither is cured by a
    // writable directory.
    const bool ownWords = code == SQLITE_CORRUPT || code == SQLITE_BUSY || code == SQLITE_LOCKED;
    // Out of descriptors, SQLite says only "unable to open database file".
    const int systemError = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
    const bool noDescriptor = systemError == EMFILE || systemError == ENFILE;
    const std::string message =
        ownWords       ? storeProblem(path_, code, reason)
        : noDescriptor ? "history store " + path_ + ": " + what + ": the program has no file "
                         "descriptor left (" + std::strerror(systemError) +
                         "); raise its limit of open files (ulimit -n, LimitNOFILE= in the "
                         "service)"
                       : "history store " + path_ + ": " + what + " (" + reason +
                             "); check that its directory exists and is writable, or name "
                             "another file";
    // Any statements prepared before the failure are finalized here, so the close is not held back
    // by them and the throw leaves nothing open.
    for (sqlite3_stmt* statement :
         {insert_, newest_, units_, range_, prune_, count_, clearAlarms_, keepAlarm_,
          readAlarms_, after_, countAfter_, positionAfter_, newestPosition_, times_,
          insertAudit_, updateAudit_}) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
    db_ = nullptr;
    throw HistoryStoreError(message);
}

sqlite3_stmt* HistoryStore::prepare(const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    // A file that is not a SQLite database, or lacks the tables, fails here when the SQL is
    // compiled.
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
        fail("it is not a history store");
    }
    return statement;
}

void HistoryStore::execute(const char* sql)
{
    char* message = nullptr;
    // The message text SQLite allocated is freed; fail takes its words from sqlite3_errmsg
    // instead.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        sqlite3_free(message);
        fail("cannot write it");
    }
}

bool HistoryStore::append(unsigned int dataId, std::int64_t completedMs,
                          const unsigned char* record, std::size_t length, std::string& error)
{
    // The statement is reset even if the step fails, so a failed insert does not leave it running.
    ResetOnExit resetting(insert_);
    sqlite3_bind_int64(insert_, 1, dataId);
    sqlite3_bind_int64(insert_, 2, completedMs);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so record only has to live until this call
    // returns.
    sqlite3_bind_blob(insert_, 3, record, static_cast<int>(length), SQLITE_TRANSIENT);
    return writeEnded(sqlite3_step(insert_), error);
}

bool HistoryStore::writeEnded(int result, std::string& error)
{
    // Set on every write, so lastWriteLocked_ always describes the most recent one.
    lastWriteLocked_ = (result & 0xff) == SQLITE_BUSY || (result & 0xff) == SQLITE_LOCKED;
    // sqlite3_exec ends with SQLITE_OK and sqlite3_step with SQLITE_DONE, so both count as
    // success.
    if (result != SQLITE_DONE && result != SQLITE_OK) {
        error = storeProblem(path_, result, sqlite3_errmsg(db_));
        return false;
    }
    return true;
}

bool HistoryStore::begin(std::string& error)
{
    // IMMEDIATE takes the write lock at once, so a busy store shows up as a failure here, waited
    // for up to the busy timeout, rather than in the middle of the transaction.
    return writeEnded(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), error);
}

bool HistoryStore::commit(std::string& error)
{
    return writeEnded(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), error);
}

void HistoryStore::rollback()
{
    // Autocommit is off only while a transaction is open. Rolling back is skipped when a failure
    // already ended the transaction or none was begun.
    if (sqlite3_get_autocommit(db_) == 0) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

namespace {

// Expects the columns data_id, completed_ms, record in that order. An empty blob comes back as a
// null pointer and leaves record empty.
StoredRecord rowRecord(sqlite3_stmt* statement)
{
    StoredRecord row;
    row.dataId = static_cast<unsigned int>(sqlite3_column_int64(statement, 0));
    row.completedMs = sqlite3_column_int64(statement, 1);
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 2));
    const int length = sqlite3_column_bytes(statement, 2);
    if (bytes != nullptr && length > 0) {
        row.record.assign(bytes, bytes + length);
    }
    return row;
}

}  // namespace

bool HistoryStore::stepRow(sqlite3_stmt* statement)
{
    const int result = sqlite3_step(statement);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        return false;
    }
    // Any result other than a row or the end throws. The caller's ResetOnExit still resets the
    // statement as the exception leaves.
    throw HistoryStoreError(storeProblem(path_, result, sqlite3_errmsg(db_)));
}

// Newest first, at most limit rows. Rows with the same time are ordered by rowid, so the later
// insert comes first.
std::vector<StoredRecord> HistoryStore::newest(unsigned int dataId, int limit)
{
    std::vector<StoredRecord> rows;
    ResetOnExit resetting(newest_);
    sqlite3_bind_int64(newest_, 1, dataId);
    sqlite3_bind_int(newest_, 2, limit);
    while (stepRow(newest_)) {
        rows.push_back(rowRecord(newest_));
    }
    return rows;
}

// One entry per unit that has at least one record, in dataId order.
std::vector<StoredUnit> HistoryStore::units()
{
    std::vector<StoredUnit> all;
    ResetOnExit resetting(units_);
    while (stepRow(units_)) {
        StoredUnit unit;
        unit.dataId = static_cast<unsigned int>(sqlite3_column_int64(units_, 0));
        unit.count = sqlite3_column_int64(units_, 1);
        unit.firstMs = sqlite3_column_int64(units_, 2);
        unit.lastMs = sqlite3_column_int64(units_, 3);
        all.push_back(unit);
    }
    return all;
}

// Both ends of the range are included, and rows come oldest first. The callback runs while range_
// is still stepping, so it must not call forEach itself.
void HistoryStore::forEach(unsigned int dataId, std::int64_t fromMs, std::int64_t toMs,
                           const std::function<void(const StoredRecord&)>& each)
{
    ResetOnExit resetting(range_);
    sqlite3_bind_int64(range_, 1, dataId);
    sqlite3_bind_int64(range_, 2, fromMs);
    sqlite3_bind_int64(range_, 3, toMs);
    while (stepRow(range_)) {
        each(rowRecord(range_));
    }
}

// Yields only the time of each row; the callback returns false to stop early.
void HistoryStore::forEachTime(unsigned int dataId, std::int64_t fromMs, std::int64_t toMs,
                               const std::function<bool(std::int64_t)>& each)
{
    ResetOnExit resetting(times_);
    sqlite3_bind_int64(times_, 1, dataId);
    sqlite3_bind_int64(times_, 2, fromMs);
    sqlite3_bind_int64(times_, 3, toMs);
    while (stepRow(times_)) {
        if (!each(sqlite3_column_int64(times_, 0))) {
            return;
        }
    }
}

namespace {

std::int64_t auditMs(std::chrono::system_clock::time_point time)
{
    // The default time point, meaning not yet happened, is stored as 0, and auditTime turns 0 back
    // into it.
    return time == std::chrono::system_clock::time_point{} ? 0 : HistoryStore::toMs(time);
}

std::chrono::system_clock::time_point auditTime(std::int64_t ms)
{
    return ms == 0 ? std::chrono::system_clock::time_point{} : HistoryStore::fromMs(ms);
}

// Reads comma-separated register values. An empty piece, a non-number or one above 65535 becomes
// empty: "12,,70000,x" gives 12 followed by three empties. Empty text gives no values.
std::vector<std::optional<std::uint16_t>> auditValuesRead(const std::string& text)
{
    std::vector<std::optional<std::uint16_t>> values;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string value = text.substr(start, comma - start);
        if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
            value.size() <= 5 && std::stoul(value) <= 65535) {
            values.push_back(static_cast<std::uint16_t>(std::stoul(value)));
        } else {
            values.push_back(std::nullopt);
        }
        start = comma + 1;
    }
    return values;
}

void bindAuditText(sqlite3_stmt* statement, int index, const std::string& text)
{
    sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

}  // namespace

// Binds parameters 1 to 11 in the column order shared by the insert and the update; the update
// adds the row ID as 12.
void HistoryStore::bindAudit(sqlite3_stmt* statement, const WriteAuditEntry& entry)
{
    sqlite3_bind_int64(statement, 1, auditMs(entry.askedAt));
    bindAuditText(statement, 2, writeOutletName(entry.origin.outlet));
    bindAuditText(statement, 3, entry.origin.who);
    sqlite3_bind_int64(statement, 4, entry.dataId);
    sqlite3_bind_int(statement, 5, entry.address);
    bindAuditText(statement, 6, auditValuesText(entry.oldValues));
    bindAuditText(statement, 7, auditValuesText(entry.newValues));
    bindAuditText(statement, 8, writeOutcomeName(entry.outcome));
    bindAuditText(statement, 9, entry.reason);
    sqlite3_bind_int64(statement, 10, auditMs(entry.answeredAt));
    sqlite3_bind_int64(statement, 11, auditMs(entry.endedAt));
}

bool HistoryStore::insertWriteAudit(const WriteAuditEntry& entry, std::int64_t& rowId,
                                    std::string& error)
{
    // The table and its statement are made lazily, on the first attempt stored. Later calls reuse
    // the prepared insert.
    if (insertAudit_ == nullptr) {
        if (!writeEnded(sqlite3_exec(db_, kWriteAuditSchema, nullptr, nullptr, nullptr), error)) {
            return false;
        }
        insertAudit_ = prepare("INSERT INTO write_audit (asked_ms, outlet, who, data_id, register, "
                               "old_values, new_values, outcome, reason, answered_ms, ended_ms) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    }
    ResetOnExit resetting(insertAudit_);
    bindAudit(insertAudit_, entry);
    if (!writeEnded(sqlite3_step(insertAudit_), error)) {
        return false;
    }
    // The row ID is returned so the caller can later complete the same entry with
    // updateWriteAudit.
    rowId = sqlite3_last_insert_rowid(db_);
    return true;
}

bool HistoryStore::updateWriteAudit(std::int64_t rowId, const WriteAuditEntry& entry,
                                    std::string& error)
{
    // Prepared on first use. prepare throws if the table does not exist yet, so an insert must
    // come first.
    if (updateAudit_ == nullptr) {
        updateAudit_ = prepare("UPDATE write_audit SET asked_ms = ?1, outlet = ?2, who = ?3, "
                               "data_id = ?4, register = ?5, old_values = ?6, new_values = ?7, "
                               "outcome = ?8, reason = ?9, answered_ms = ?10, ended_ms = ?11 "
                               "WHERE id = ?12");
    }
    ResetOnExit resetting(updateAudit_);
    bindAudit(updateAudit_, entry);
    sqlite3_bind_int64(updateAudit_, 12, rowId);
    return writeEnded(sqlite3_step(updateAudit_), error);
}

std::vector<WriteAuditEntry> HistoryStore::writeAudit(std::int64_t fromMs, std::int64_t toMs,
                                                      int newest)
{
    // These statements are made per call, not kept as members, so they are finalized when the
    // scope ends.
    struct Finalize {
        sqlite3_stmt* statement;
        ~Finalize() { sqlite3_finalize(statement); }
    };
    std::vector<WriteAuditEntry> entries;
    {
        // A store written before the audit existed has no table: no attempts.
        Finalize table{prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                               "name = 'write_audit'")};
        ResetOnExit resetting(table.statement);
        if (!stepRow(table.statement)) {
            return entries;
        }
    }
    // With newest above 0, only that many of the latest attempts are returned, newest first.
    // Otherwise every attempt in the range is returned, oldest first.
    const std::string select =
        "SELECT id, asked_ms, outlet, who, data_id, register, old_values, new_values, outcome, "
        "reason, answered_ms, ended_ms FROM write_audit WHERE asked_ms BETWEEN ?1 AND ?2 ORDER "
        "BY " +
        std::string(newest > 0 ? "asked_ms DESC, id DESC LIMIT ?3" : "asked_ms, id");
    sqlite3_stmt* statement = prepare(select.c_str());
    Finalize finalizing{statement};
    // Declared after finalizing, so it is destroyed first and the statement is reset before it is
    // finalized.
    ResetOnExit resetting(statement);
    sqlite3_bind_int64(statement, 1, fromMs);
    sqlite3_bind_int64(statement, 2, toMs);
    if (newest > 0) {
        sqlite3_bind_int(statement, 3, newest);
    }
    const auto text = [statement](int column) {
        const auto* bytes = sqlite3_column_text(statement, column);
        return bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes)) : std::string();
    };
    while (stepRow(statement)) {
        WriteAuditEntry entry;
        entry.storedId = sqlite3_column_int64(statement, 0);
        entry.askedAt = auditTime(sqlite3_column_int64(statement, 1));
        const std::string outlet = text(2);
        // Any outlet text other than mqtt or http is read as the command line.
        entry.origin.outlet = outlet == "mqtt"   ? WriteOutlet::Mqtt
                              : outlet == "http" ? WriteOutlet::Http
                                                 : WriteOutlet::CommandLine;
        entry.origin.who = text(3);
        entry.dataId = static_cast<unsigned int>(sqlite3_column_int64(statement, 4));
        entry.address = sqlite3_column_int(statement, 5);
        entry.oldValues = auditValuesRead(text(6));
        for (const auto& value : auditValuesRead(text(7))) {
            // Empty new values are read as 0.
            entry.newValues.push_back(value.value_or(0));
        }
        // An outcome name that is not known is read as Waiting.
        entry.outcome = writeOutcomeNamed(text(8)).value_or(WriteOutcome::Waiting);
        entry.reason = text(9);
        entry.answeredAt = auditTime(sqlite3_column_int64(statement, 10));
        entry.endedAt = auditTime(sqlite3_column_int64(statement, 11));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::int64_t HistoryStore::count(unsigned int dataId, std::int64_t fromMs, std::int64_t toMs)
{
    ResetOnExit resetting(count_);
    sqlite3_bind_int64(count_, 1, dataId);
    sqlite3_bind_int64(count_, 2, fromMs);
    sqlite3_bind_int64(count_, 3, toMs);
    // Both range ends are included. An aggregate always yields one row, so the 0 fallback is only
    // for a step that returns no row.
    return stepRow(count_) ? sqlite3_column_int64(count_, 0) : 0;
}

// Pages by position rather than by offset. After {1000, 7}, the rows (1000, 8) and (1001, 3) come
// back but (1000, 7) does not. Each row carries its rowid so the last one can be used as the next
// position.
std::vector<StoredRecord> HistoryStore::after(unsigned int dataId, StoredPosition after, int limit)
{
    std::vector<StoredRecord> rows;
    ResetOnExit resetting(after_);
    sqlite3_bind_int64(after_, 1, dataId);
    sqlite3_bind_int64(after_, 2, after.completedMs);
    sqlite3_bind_int64(after_, 3, after.rowId);
    sqlite3_bind_int(after_, 4, limit);
    while (stepRow(after_)) {
        rows.push_back(rowRecord(after_));
        rows.back().rowId = sqlite3_column_int64(after_, 3);
    }
    return rows;
}

std::int64_t HistoryStore::countAfter(unsigned int dataId, StoredPosition after,
                                      std::int64_t beforeMs)
{
    ResetOnExit resetting(countAfter_);
    sqlite3_bind_int64(countAfter_, 1, dataId);
    sqlite3_bind_int64(countAfter_, 2, after.completedMs);
    sqlite3_bind_int64(countAfter_, 3, after.rowId);
    sqlite3_bind_int64(countAfter_, 4, beforeMs);
    return stepRow(countAfter_) ? sqlite3_column_int64(countAfter_, 0) : 0;
}

bool HistoryStore::positionAfter(unsigned int dataId, StoredPosition after, std::int64_t offset,
                                 StoredPosition& found)
{
    ResetOnExit resetting(positionAfter_);
    sqlite3_bind_int64(positionAfter_, 1, dataId);
    sqlite3_bind_int64(positionAfter_, 2, after.completedMs);
    sqlite3_bind_int64(positionAfter_, 3, after.rowId);
    sqlite3_bind_int64(positionAfter_, 4, offset);
    if (!stepRow(positionAfter_)) {
        return false;
    }
    found = {sqlite3_column_int64(positionAfter_, 0), sqlite3_column_int64(positionAfter_, 1)};
    return true;
}

// Returns false when the unit has no records, leaving found unchanged.
bool HistoryStore::newestPosition(unsigned int dataId, StoredPosition& found)
{
    ResetOnExit resetting(newestPosition_);
    sqlite3_bind_int64(newestPosition_, 1, dataId);
    if (!stepRow(newestPosition_)) {
        return false;
    }
    found = {sqlite3_column_int64(newestPosition_, 0), sqlite3_column_int64(newestPosition_, 1)};
    return true;
}

void HistoryStore::checkIntact()
{
    sqlite3_stmt* prepared = nullptr;
    // quick_check(1) reports at most one problem and returns the single row "ok" when none is
    // found.
    const int result = sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &prepared, nullptr);
    // The statement is finalized on every way out, including the throws below.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> check(prepared, sqlite3_finalize);
    if (result != SQLITE_OK) {
        throw HistoryStoreError(storeProblem(path_, result, sqlite3_errmsg(db_)));
    }
    if (stepRow(check.get())) {
        const auto* text = sqlite3_column_text(check.get(), 0);
        const std::string verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        if (verdict != "ok") {
            throw HistoryStoreError(storeProblem(path_, SQLITE_CORRUPT, verdict));
        }
    }
}

// Deletes the oldest records before beforeMs across all units, at most batch of them. The step
// loop runs the DELETE to its end, and sqlite3_changes gives the rows it removed.
int HistoryStore::pruneBatch(std::int64_t beforeMs, int batch)
{
    ResetOnExit resetting(prune_);
    sqlite3_bind_int64(prune_, 1, beforeMs);
    sqlite3_bind_int(prune_, 2, batch);
    while (stepRow(prune_)) {
    }
    return sqlite3_changes(db_);
}

bool HistoryStore::keepActiveAlarms(unsigned int dataId, const std::vector<ActiveAlarm>& alarms,
                                    std::string& error)
{
    // clearAlarms_ is null only on a read-only store.
    if (clearAlarms_ == nullptr) {
        error = "the store is open for reading only";
        return false;
    }
    lastWriteLocked_ = false;
    // All or nothing, so a restart never sees half of a change.
    bool kept = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (kept) {
        // Reset before binding so a statement left over from an earlier failed run starts clean.
        sqlite3_reset(clearAlarms_);
        sqlite3_bind_int64(clearAlarms_, 1, dataId);
        kept = sqlite3_step(clearAlarms_) == SQLITE_DONE;
        sqlite3_reset(clearAlarms_);
    }
    for (const ActiveAlarm& alarm : alarms) {
        if (!kept) {
            // Once one step fails, the remaining alarms are skipped and the transaction is rolled
            // back below.
            break;
        }
        sqlite3_reset(keepAlarm_);
        sqlite3_bind_int64(keepAlarm_, 1, dataId);
        sqlite3_bind_text(keepAlarm_, 2, alarm.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(keepAlarm_, 3, alarm.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(keepAlarm_, 4, toMs(alarm.since));
        sqlite3_bind_text(keepAlarm_, 5, alarm.value.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(keepAlarm_, 6, alarm.limit.c_str(), -1, SQLITE_TRANSIENT);
        kept = sqlite3_step(keepAlarm_) == SQLITE_DONE;
        sqlite3_reset(keepAlarm_);
    }
    if (!kept) {
        // The error is taken before ROLLBACK, which would replace SQLite's message.
        error = sqlite3_errmsg(db_);
        const int code = sqlite3_errcode(db_) & 0xff;
        lastWriteLocked_ = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    }
    // A failing COMMIT also counts as a failure, and its message is used when no earlier error was
    // recorded.
    kept = sqlite3_exec(db_, kept ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK &&
           kept;
    if (!kept && error.empty()) {
        error = sqlite3_errmsg(db_);
    }
    return kept;
}

std::vector<ActiveAlarm> HistoryStore::activeAlarms(unsigned int dataId)
{
    std::vector<ActiveAlarm> alarms;
    // A read-only store has no alarm statements, so it reports no alarms even if the table holds
    // some.
    if (readAlarms_ == nullptr) {
        return alarms;
    }
    ResetOnExit resetting(readAlarms_);
    sqlite3_bind_int64(readAlarms_, 1, dataId);
    while (stepRow(readAlarms_)) {
        const auto text = [](sqlite3_stmt* statement, int column) {
            const unsigned char* value = sqlite3_column_text(statement, column);
            return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
        };
        // Alarms come in alarm_id order. A NULL text column is read as an empty string.
        alarms.push_back(ActiveAlarm{text(readAlarms_, 0), text(readAlarms_, 1),
                                     fromMs(sqlite3_column_int64(readAlarms_, 2)),
                                     text(readAlarms_, 3), text(readAlarms_, 4)});
    }
    return alarms;
}

std::int64_t HistoryStore::toMs(std::chrono::system_clock::time_point time)
{
    // duration_cast truncates, so time finer than a millisecond is dropped and fromMs cannot
    // restore it.
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::chrono::system_clock::time_point HistoryStore::fromMs(std::int64_t ms)
{
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}
