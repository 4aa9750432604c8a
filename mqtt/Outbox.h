#pragma once
// The durable outbox: events wait in the site's store until the broker has
// acknowledged them, across lost connections and restarts. Events come
// numbered by the site (their payload holds the number). Bounded: beyond
// the limit the oldest events not yet handed to the connection are dropped
// and counted.

#include "site/SqliteHandle.h"

#include <cstdint>
#include <string>
#include <vector>

struct OutboxEntry {
    std::int64_t id = 0;
    std::string topic;
    std::string payload;
};

class Outbox {
public:
    Outbox(SqliteHandle& store, long limit);

    // Stores one event, dropping the oldest beyond the limit in the same
    // transaction. Throws StoreError, and then nothing changed.
    void add(const std::string& topic, const std::string& payload);
    // Up to `count` entries after entry `id`, oldest first.
    std::vector<OutboxEntry> after(std::int64_t id, int count);
    void remove(std::int64_t id);
    // Entries up to `id` are with the connection, which delivers them
    // whatever the store does: a full outbox drops newer ones instead.
    void handedOver(std::int64_t id) { handedOver_ = id; }

    long depth() const { return depth_; }
    long dropped() const { return dropped_; }
    // True the first time events were dropped since the outbox was last
    // empty, so a full outbox is reported once, not once per event.
    bool takeDropNotice();

private:
    SqliteHandle& store_;
    long limit_;
    long depth_ = 0;
    long dropped_ = 0;
    std::int64_t handedOver_ = 0;
    bool dropPending_ = false;
    bool dropReported_ = false;
    Statement insert_;
    Statement dropOldest_;
    Statement select_;
    Statement delete_;
};
