#pragma once
// The central store in PostgreSQL: readings and events of many sites, each
// once, by (site, unit, sequence), whatever the broker sends twice; and the
// messages refused, kept aside with the reason. Schema (created when
// missing):
//
//   readings        (site, data_id, seq) primary key, completed_at, document
//                   (jsonb: every signal by name), received_at;
//                   index (site, data_id, completed_at)
//   reading_values  one row per numeric signal of a reading: site, data_id,
//                   seq, completed_at, signal, value (double precision);
//                   primary key (site, data_id, seq, signal),
//                   index (site, data_id, signal, completed_at)
//   events          (site, data_id, seq) primary key, time, type, payload
//                   (jsonb, the whole event), received_at;
//                   index (site, data_id, time)
//   refused_messages id, received_at, broker, topic, payload (bytea), reason

#include "ingest/IngestMessage.h"

#include <stdexcept>
#include <string>
#include <vector>

struct pg_conn;

class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& what, bool connectionLost)
        : std::runtime_error(what), connectionLost_(connectionLost)
    {
    }
    // The database is away (not reachable, shut down, the connection
    // broken): trying again later may work. Otherwise the data was refused.
    bool connectionLost() const { return connectionLost_; }

private:
    bool connectionLost_;
};

struct ReceivedMessage {
    IngestRow row;
    std::string topic;
    std::string payload;
};

struct WriteCounts {
    long readings = 0;    // new rows
    long events = 0;
    long duplicates = 0;  // readings and events the store had already
    long refused = 0;
};

class CentralStore {
public:
    // Connects (libpq connection string). Throws DatabaseError.
    explicit CentralStore(const std::string& connection);
    ~CentralStore();
    CentralStore(const CentralStore&) = delete;
    CentralStore& operator=(const CentralStore&) = delete;

    // Creates the tables and indexes that are missing.
    void createSchema();
    // Writes the messages of `broker` in one transaction: all or nothing.
    // Throws DatabaseError.
    WriteCounts write(const std::string& broker, const std::vector<ReceivedMessage>& messages);

private:
    void execute(const std::string& sql);
    [[noreturn]] void fail(const std::string& what, struct pg_result* result);

    pg_conn* connection_ = nullptr;
};
