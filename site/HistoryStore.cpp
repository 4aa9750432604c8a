#include "site/HistoryStore.h"

#include "HostError.h"

#include <sqlite3.h>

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

// A busy store (another line writing, a prune) is waited for this long.
constexpr int kBusyTimeoutMs = 5000;


}  // namespace

HistoryStore::HistoryStore(const std::string& path, bool readOnly) : path_(path)
{
    const int flags = readOnly ? SQLITE_OPEN_READONLY
                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        fail(readOnly ? "cannot open it" : "cannot open or create it");
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    if (!readOnly) {
        if (sqlite3_db_readonly(db_, "main") == 1) {
            fail("it can only be read");
        }
        execute("PRAGMA journal_mode=WAL");
        // In WAL mode NORMAL loses nothing when the process is killed; only
        // a power loss can take back the last commits.
        execute("PRAGMA synchronous=NORMAL");
        execute(kSchema);
    }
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
}

HistoryStore::~HistoryStore()
{
    for (sqlite3_stmt* statement :
         {insert_, newest_, units_, range_, prune_, clearAlarms_, keepAlarm_, readAlarms_}) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
}

void HistoryStore::fail(const std::string& what)
{
    std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    for (sqlite3_stmt* statement :
         {insert_, newest_, units_, range_, prune_, clearAlarms_, keepAlarm_, readAlarms_}) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
    db_ = nullptr;
    throw InputError("history store " + path_ + ": " + what + " (" + reason +
                     "); check that its directory exists and is writable, or name another "
                     "file");
}

sqlite3_stmt* HistoryStore::prepare(const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
        fail("it is not a history store");
    }
    return statement;
}

void HistoryStore::execute(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        sqlite3_free(message);
        fail("cannot write it");
    }
}

bool HistoryStore::append(unsigned int dataId, std::int64_t completedMs,
                          const unsigned char* record, std::size_t length, std::string& error)
{
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, dataId);
    sqlite3_bind_int64(insert_, 2, completedMs);
    sqlite3_bind_blob(insert_, 3, record, static_cast<int>(length), SQLITE_TRANSIENT);
    const int result = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    if (result != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

namespace {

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

std::vector<StoredRecord> HistoryStore::newest(unsigned int dataId, int limit)
{
    std::vector<StoredRecord> rows;
    sqlite3_reset(newest_);
    sqlite3_bind_int64(newest_, 1, dataId);
    sqlite3_bind_int(newest_, 2, limit);
    while (sqlite3_step(newest_) == SQLITE_ROW) {
        rows.push_back(rowRecord(newest_));
    }
    sqlite3_reset(newest_);
    return rows;
}

std::vector<StoredUnit> HistoryStore::units()
{
    std::vector<StoredUnit> all;
    sqlite3_reset(units_);
    while (sqlite3_step(units_) == SQLITE_ROW) {
        StoredUnit unit;
        unit.dataId = static_cast<unsigned int>(sqlite3_column_int64(units_, 0));
        unit.count = sqlite3_column_int64(units_, 1);
        unit.firstMs = sqlite3_column_int64(units_, 2);
        unit.lastMs = sqlite3_column_int64(units_, 3);
        all.push_back(unit);
    }
    sqlite3_reset(units_);
    return all;
}

void HistoryStore::forEach(unsigned int dataId, std::int64_t fromMs, std::int64_t toMs,
                           const std::function<void(const StoredRecord&)>& each)
{
    sqlite3_reset(range_);
    sqlite3_bind_int64(range_, 1, dataId);
    sqlite3_bind_int64(range_, 2, fromMs);
    sqlite3_bind_int64(range_, 3, toMs);
    while (sqlite3_step(range_) == SQLITE_ROW) {
        each(rowRecord(range_));
    }
    sqlite3_reset(range_);
}

int HistoryStore::pruneBatch(std::int64_t beforeMs, int batch)
{
    sqlite3_reset(prune_);
    sqlite3_bind_int64(prune_, 1, beforeMs);
    sqlite3_bind_int(prune_, 2, batch);
    const int result = sqlite3_step(prune_);
    sqlite3_reset(prune_);
    return result == SQLITE_DONE ? sqlite3_changes(db_) : 0;
}

bool HistoryStore::keepActiveAlarms(unsigned int dataId, const std::vector<ActiveAlarm>& alarms,
                                    std::string& error)
{
    if (clearAlarms_ == nullptr) {
        error = "the store is open for reading only";
        return false;
    }
    // All or nothing, so a restart never sees half of a change.
    bool kept = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (kept) {
        sqlite3_reset(clearAlarms_);
        sqlite3_bind_int64(clearAlarms_, 1, dataId);
        kept = sqlite3_step(clearAlarms_) == SQLITE_DONE;
        sqlite3_reset(clearAlarms_);
    }
    for (const ActiveAlarm& alarm : alarms) {
        if (!kept) {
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
        error = sqlite3_errmsg(db_);
    }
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
    if (readAlarms_ == nullptr) {
        return alarms;
    }
    sqlite3_reset(readAlarms_);
    sqlite3_bind_int64(readAlarms_, 1, dataId);
    while (sqlite3_step(readAlarms_) == SQLITE_ROW) {
        const auto text = [](sqlite3_stmt* statement, int column) {
            const unsigned char* value = sqlite3_column_text(statement, column);
            return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
        };
        alarms.push_back(ActiveAlarm{text(readAlarms_, 0), text(readAlarms_, 1),
                                     fromMs(sqlite3_column_int64(readAlarms_, 2)),
                                     text(readAlarms_, 3), text(readAlarms_, 4)});
    }
    sqlite3_reset(readAlarms_);
    return alarms;
}

std::int64_t HistoryStore::toMs(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::chrono::system_clock::time_point HistoryStore::fromMs(std::int64_t ms)
{
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}
