#pragma once
// The sink's work for one broker, on a thread of its own: connect with a
// lasting session, take what comes in batches, write each batch to the
// central store in one transaction, and only then acknowledge its messages
// to the broker. Whatever fails (the broker, the database) is said once
// per outage and tried again; what was not acknowledged the broker sends
// again, and the store keeps each reading and event once.

#include "ingest/CentralStore.h"
#include "ingest/IngestSettings.h"

#include <atomic>
#include <functional>
#include <set>
#include <string>

struct IngestTotals {
    std::atomic<long> readings{0};
    std::atomic<long> events{0};
    std::atomic<long> duplicates{0};
    std::atomic<long> refused{0};
    std::atomic<long> acknowledged{0};
};

class BrokerIngest {
public:
    using LogSink = std::function<void(const std::string& line)>;

    BrokerIngest(const IngestSettings& settings, const IngestBroker& broker, LogSink log,
                 const std::atomic<bool>& stop, IngestTotals& totals);

    // Until `stop` is set; then the batch in hand is written and
    // acknowledged, and the connection closed cleanly.
    void run();

private:
    bool ensureStore();
    bool ensureBroker();
    void takeBatch();
    WriteCounts writeIsolating(std::vector<ReceivedMessage>& batch);
    void say(const std::string& line);
    void sayOnce(const std::string& key, const std::string& line);
    void pause(int& seconds);

    const IngestSettings& settings_;
    const IngestBroker& broker_;
    LogSink log_;
    const std::atomic<bool>& stop_;
    IngestTotals& totals_;
    std::unique_ptr<CentralStore> store_;
    std::unique_ptr<BrokerConnection> connection_;
    std::set<std::string> said_;  // problems said in this outage
    std::set<std::string> refusalsSaid_;
    bool databaseAway_ = false;
    bool brokerAway_ = false;
    int storeDelay_ = 1;
    int brokerDelay_ = 1;
};
