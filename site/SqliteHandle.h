#pragma once
// A connection to the site's store and prepared statements on it, so the
// outbox never builds SQL from values.

#include <cstdint>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class StoreError : public std::runtime_error {
public:
    // `reason`: SQLite's own words ("database is locked"), for messages
    // that name the store themselves.
    StoreError(const std::string& what, std::string reason)
        : std::runtime_error(what), reason_(std::move(reason))
    {
    }
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

class SqliteHandle {
public:
    // WAL mode, with a busy time-out so another writer of the same store
    // (the history) makes this one wait instead of fail.
    explicit SqliteHandle(const std::string& path);
    ~SqliteHandle();
    SqliteHandle(const SqliteHandle&) = delete;
    SqliteHandle& operator=(const SqliteHandle&) = delete;

    void execute(const std::string& sql);
    sqlite3* raw() const { return database_; }
    // Rows changed by the last statement.
    long changes() const;
    const std::string& path() const { return path_; }
    [[noreturn]] void fail(const std::string& what) const;

private:
    sqlite3* database_ = nullptr;
    std::string path_;
};

class Statement {
public:
    Statement(SqliteHandle& database, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, const std::string& value);
    // True while a row is there to read.
    bool step();
    // Runs a statement that gives no rows, then makes it ready again.
    void run();
    std::int64_t integer(int column) const;
    std::string text(int column) const;
    void reset();

private:
    SqliteHandle& database_;
    sqlite3_stmt* statement_ = nullptr;
};

// Resets a statement however the scope is left, so none keeps a read
// transaction open (which would stop the WAL from being checkpointed).
class ResetOnExit {
public:
    explicit ResetOnExit(Statement& statement) : statement_(statement) {}
    ~ResetOnExit() { statement_.reset(); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    Statement& statement_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class Transaction {
public:
    explicit Transaction(SqliteHandle& database);
    ~Transaction();
    void commit();

private:
    SqliteHandle& database_;
    bool done_ = false;
};
