#pragma once
// The informs waiting for each receiver's acknowledgement, durable in the
// site's store (table snmp_informs): they survive a restart of the
// controller and go out in the order they were made. Bounded per receiver:
// beyond the limit the oldest not in flight are dropped, and counted.

#include "snmp/SnmpNotification.h"
#include "site/SqliteHandle.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

struct QueuedInform {
    std::int64_t id = 0;
    SnmpNotification notification;
};

class InformQueue {
public:
    // Throws StoreError.
    InformQueue(SqliteHandle& store, long limitPerReceiver);

    // Keeps only the informs of these receivers; gives how many others
    // (of receivers no longer configured) were removed.
    long keepOnly(const std::set<std::string>& receivers);
    // `inFlight`: the receiver's inform on its way, which is not dropped.
    void add(const std::string& receiver, const SnmpNotification& notification,
             std::int64_t inFlight);
    std::optional<QueuedInform> oldest(const std::string& receiver);
    void remove(const std::string& receiver, std::int64_t id);

    long depth() const { return depth_; }
    long dropped() const { return dropped_; }
    long depth(const std::string& receiver) const;
    long dropped(const std::string& receiver) const;

private:
    SqliteHandle& store_;
    long limit_;
    long depth_ = 0;
    long dropped_ = 0;
    std::map<std::string, long> depthOf_;
    std::map<std::string, long> droppedOf_;
    Statement insert_;
    Statement countOf_;
    Statement dropOldest_;
    Statement oldest_;
    Statement delete_;
};
