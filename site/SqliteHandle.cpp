/*
 * Wraps one SQLite connection to the site's store and the statements and transactions run on it.
 * The constructor opens or creates the file, then sets a busy time-out and WAL journaling. A
 * Statement prepares SQL once on that connection, binds values by index, steps through rows and
 * resets for reuse. A Transaction begins at once and rolls back in its destructor unless commit
 * ran. Each failure becomes a StoreError whose reason is SQLite's own message, and statements and
 * transactions hold a reference to the handle, so it must outlive them.
 */
#include "site/SqliteHandle.h"

#include <sqlite3.h>

SqliteHandle::SqliteHandle(const std::string& path) : path_(path)
{
    // SQLite can hand back a handle even when opening fails, so its message is read when there is
    // one, and the handle is closed either way before throwing.
    if (sqlite3_open_v2(path.c_str(), &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        const std::string reason = database_ ? sqlite3_errmsg(database_) : "out of memory";
        sqlite3_close(database_);
        database_ = nullptr;
        throw StoreError("cannot open the store \"" + path + "\": " + reason +
                             "; check the directory exists and is writable",
                         reason);
    }
    // A store locked by another writer is retried for up to 5000 ms before a statement fails as
    // busy.
    sqlite3_busy_timeout(database_, 5000);
    execute("PRAGMA journal_mode=WAL");
    execute("PRAGMA synchronous=NORMAL");
}

SqliteHandle::~SqliteHandle() { sqlite3_close(database_); }

void SqliteHandle::execute(const std::string& sql)
{
    char* message = nullptr;
    if (sqlite3_exec(database_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The message from sqlite3_exec is preferred and must be freed with sqlite3_free; without
        // one, the connection's last error is used.
        const std::string reason = message ? message : sqlite3_errmsg(database_);
        sqlite3_free(message);
        throw StoreError("store \"" + path_ + "\": " + reason, reason);
    }
}

void SqliteHandle::fail(const std::string& what) const
{
    const std::string reason = sqlite3_errmsg(database_);
    throw StoreError("store \"" + path_ + "\": " + what + ": " + reason, reason);
}

Statement::Statement(SqliteHandle& database, const char* sql) : database_(database)
{
    if (sqlite3_prepare_v2(database.raw(), sql, -1, &statement_, nullptr) != SQLITE_OK) {
        database.fail("cannot prepare a statement");
    }
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

Statement& Statement::bind(int index, const std::string& value)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go away before step
    // runs.
    sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
    return *this;
}

bool Statement::step()
{
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) {
        return true;
    }
    // Any code other than a row or done is an error; resetting first leaves the statement ready to
    // be used again after the throw.
    if (code != SQLITE_DONE) {
        const std::string reason = sqlite3_errmsg(database_.raw());
        sqlite3_reset(statement_);
        throw StoreError("store \"" + database_.path() + "\": " + reason, reason);
    }
    return false;
}

void Statement::run()
{
    // Rows are drained and ignored; reset then also clears the bindings, so the next use starts
    // clean.
    while (step()) {
    }
    reset();
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::text(int column) const
{
    const auto* bytes = sqlite3_column_text(statement_, column);
    // A NULL column gives an empty string; the length comes from sqlite3_column_bytes, so text
    // holding zero bytes is not cut short.
    return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string();
}

void Statement::reset()
{
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

Transaction::Transaction(SqliteHandle& database) : database_(database)
{
    database_.execute("BEGIN IMMEDIATE");
}

Transaction::~Transaction()
{
    if (!done_) {
        // The result is ignored because a destructor must not throw, and this runs while an
        // exception may already be leaving the scope.
        sqlite3_exec(database_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit()
{
    database_.execute("COMMIT");
    // Set only after COMMIT succeeds, so a COMMIT that throws still leaves the destructor to roll
    // back.
    done_ = true;
}

long SqliteHandle::changes() const { return sqlite3_changes(database_); }
