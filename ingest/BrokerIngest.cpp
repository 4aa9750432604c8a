/*
 * Runs one broker's ingest loop. run keeps a store and a broker connection open, and takeBatch
 * gathers messages, writes them through writeIsolating and only then acknowledges them. A lost
 * database resets both the store and the connection, so whatever was not acknowledged is left with
 * the broker to send again. Problems are logged once per outage through said_, whose key is
 * removed when that outage ends. Each kind of refusal is logged once for the object's whole life.
 */
#include "ingest/BrokerIngest.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Starting from 1, successive pauses last 1, 2, 4, 8, 16 and then 30 seconds, and stay at 30.
constexpr int kLongestPauseSeconds = 30;

// A batch is closed this long after its first message at the latest.
constexpr auto kBatchWindow = std::chrono::milliseconds(50);

}  // namespace

BrokerIngest::BrokerIngest(const IngestSettings& settings, const IngestBroker& broker, LogSink log,
                           const std::atomic<bool>& stop, IngestTotals& totals)
    : settings_(settings), broker_(broker), log_(std::move(log)), stop_(stop), totals_(totals)
{
}

void BrokerIngest::say(const std::string& line)
{
    if (log_) log_(line);
}

void BrokerIngest::sayOnce(const std::string& key, const std::string& line)
{
    if (said_.insert(key).second) say(line);
}

// Sleeps in 50 ms slices so a set stop ends the wait within about 50 ms. Afterwards it doubles the
// caller's delay for its next failure.
void BrokerIngest::pause(int& seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    seconds = std::min(seconds * 2, kLongestPauseSeconds);
}

// Opens the store only when none is held. A failed open marks the database away, logs once, pauses
// and returns false so run loops back. The first success after an outage announces the return, and
// every success resets the delay to 1.
bool BrokerIngest::ensureStore()
{
    if (store_) {
        return true;
    }
    try {
        store_ = std::make_unique<CentralStore>(settings_.database);
    } catch (const DatabaseError& error) {
        databaseAway_ = true;
        sayOnce("database", broker_.endpoint.text + ": " + error.what() +
                                "; nothing is acknowledged to the broker, which keeps the "
                                "messages; trying again");
        pause(storeDelay_);
        return false;
    }
    if (databaseAway_) {
        databaseAway_ = false;
        said_.erase("database");
        say(broker_.endpoint.text + ": the database is reachable again");
    }
    storeDelay_ = 1;
    return true;
}

// Connects with cleanSession false, so the session and its unacknowledged QoS 1 messages last
// across reconnects. A BrokerError from connecting or subscribing drops the half-made connection,
// so the next call starts over.
bool BrokerIngest::ensureBroker()
{
    if (connection_) {
        return true;
    }
    ConnectRequest request;
    request.clientId = settings_.clientId;
    request.keepAliveSeconds = settings_.keepAliveSeconds;
    request.cleanSession = false;
    request.user = broker_.user;
    request.password = broker_.password;
    try {
        connection_ = std::make_unique<BrokerConnection>(broker_.endpoint, request);
        const std::vector<std::string> filters = ingestFilters(broker_);
        connection_->subscribe(filters);
        said_.erase("broker");
        brokerAway_ = false;
        brokerDelay_ = 1;
        say(broker_.endpoint.text + ": connected as " + settings_.clientId + " (" +
            (connection_->sessionPresent() ? "its session kept" : "a new session") +
            "), subscribed to " + std::to_string(filters.size()) + " topics");
        return true;
    } catch (const BrokerError& error) {
        connection_.reset();
        brokerAway_ = true;
        sayOnce("broker", std::string(error.what()) + "; trying again");
        pause(brokerDelay_);
        return false;
    }
}

// The whole batch is tried first. After a refusal that is not a lost connection, messages go one
// at a time so one bad message cannot hold back the rest. A lost connection is rethrown at either
// stage.
WriteCounts BrokerIngest::writeIsolating(std::vector<ReceivedMessage>& batch)
{
    try {
        return store_->write(broker_.endpoint.text, batch);
    } catch (const DatabaseError& error) {
        if (error.connectionLost()) throw;
    }
    // The database refused something in the batch: each message alone, and
    // the one it refuses is kept aside with the database's reason.
    WriteCounts total;
    for (ReceivedMessage& message : batch) {
        WriteCounts counts;
        try {
            // Each single write is its own transaction. If the connection drops midway, readings
            // and events already committed come again from the broker and count as duplicates.
            counts = store_->write(broker_.endpoint.text, {message});
        } catch (const DatabaseError& error) {
            if (error.connectionLost()) throw;
            // The change is made in the batch itself, so takeBatch later sees the message as
            // refused and logs its kind.
            message.row.kind = IngestKind::Refused;
            message.row.reasonKind = "refused by the database";
            message.row.reason = std::string("refused by the database: ") + error.what();
            counts = store_->write(broker_.endpoint.text, {message});
        }
        total.readings += counts.readings;
        total.events += counts.events;
        total.duplicates += counts.duplicates;
        total.refused += counts.refused;
    }
    return total;
}

// Waits up to 500 ms for a first message, then takes more until settings_.batch messages are held
// or 50 ms have passed since the first. Each wait gets what remains of that window, never less
// than zero.
void BrokerIngest::takeBatch()
{
    std::vector<ReceivedMessage> batch;
    std::vector<std::uint16_t> toAcknowledge;
    std::optional<Publish> first = connection_->next(std::chrono::milliseconds(500));
    if (!first) {
        return;
    }
    const auto closeAt = std::chrono::steady_clock::now() + kBatchWindow;
    std::optional<Publish> message = std::move(first);
    while (message) {
        ReceivedMessage received;
        received.row = classifyMessage(broker_, message->topic, message->payload);
        received.topic = message->topic;
        received.payload = std::move(message->payload);
        batch.push_back(std::move(received));
        // Only QoS 1 and above carry a packet id to acknowledge.
        if (message->qos > 0) toAcknowledge.push_back(message->packetId);
        if (static_cast<int>(batch.size()) >= settings_.batch) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            closeAt - std::chrono::steady_clock::now());
        message = connection_->next(std::max(left, std::chrono::milliseconds(0)));
    }
    const WriteCounts counts = writeIsolating(batch);
    // Committed: now, and only now, the broker may forget them.
    for (const std::uint16_t packetId : toAcknowledge) {
        connection_->acknowledge(packetId);
    }
    totals_.readings += counts.readings;
    totals_.events += counts.events;
    totals_.duplicates += counts.duplicates;
    totals_.refused += counts.refused;
    totals_.acknowledged += static_cast<long>(toAcknowledge.size());
    for (const ReceivedMessage& received : batch) {
        if (received.row.kind == IngestKind::Refused &&
            refusalsSaid_.insert(received.row.reasonKind).second) {
            say(broker_.endpoint.text + ": a message on " + received.topic + " is refused, " +
                received.row.reason + "; it is kept in refused_messages (said once for each "
                "kind of refusal)");
        }
    }
}

// When either ensure call fails, it has already paused, so continue simply retries. Once stop is
// set, the loop ends after the current batch, and a live connection is closed with a goodbye that
// keeps the session.
void BrokerIngest::run()
{
    while (!stop_) {
        if (!ensureStore() || !ensureBroker()) {
            continue;
        }
        try {
            takeBatch();
        } catch (const BrokerError& error) {
            say(std::string(error.what()) + "; what was not acknowledged the broker sends again");
            // Only the connection is dropped; the store stays open.
            connection_.reset();
        } catch (const DatabaseError& error) {
            // Nothing of the batch was acknowledged: the broker sends it again
            // once the sink is back.
            say(broker_.endpoint.text + ": the database was lost, " + error.what() +
                "; the messages not acknowledged stay with the broker");
            store_.reset();
            connection_.reset();
            databaseAway_ = true;
            // Marks the outage as already said, so ensureStore's failure line stays quiet and its
            // return message is printed once the database is back.
            said_.insert("database");
        }
    }
    if (connection_) {
        connection_->disconnect();
    }
}
