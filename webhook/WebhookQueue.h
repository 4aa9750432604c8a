#pragma once
// One receiver's durable queue: its events wait in the site's store (table
// webhook_queue, under the receiver's URL) until the receiver took them,
// across failures and restarts, oldest first. Bounded: beyond the limit the
// oldest are dropped and counted, but never the one being delivered.

#include "site/SqliteHandle.h"

#include <cstdint>
#include <optional>
#include <string>

struct QueuedEvent {
    std::int64_t id = 0;
    std::string payload;
};

class WebhookQueue {
public:
    // Throws StoreError.
    WebhookQueue(SqliteHandle& store, std::string receiver, long limit);

    // Stores one event, dropping the oldest beyond the limit in the same
    // transaction. Throws StoreError, and then nothing changed.
    void add(const std::string& payload);
    // The oldest event; it is not dropped for a full queue until taken out.
    std::optional<QueuedEvent> front();
    void remove(std::int64_t id);

    long depth() const { return depth_; }
    long dropped() const { return dropped_; }

private:
    SqliteHandle& store_;
    std::string receiver_;
    long limit_;
    long depth_ = 0;
    long dropped_ = 0;
    std::int64_t delivering_ = 0;  // the front handed out, kept from dropping
    Statement insert_;
    Statement dropOldest_;
    Statement front_;
    Statement delete_;
};
