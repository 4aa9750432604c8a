/*
 * Publishes a site's live state, events and, optionally, stored readings to an MQTT broker, and
 * carries out write commands that arrive from it. Every public call, and every handler on the
 * client's network thread, posts a task to one TaskQueue drained by a single worker thread, so
 * Core's members are used only on that thread. Events pass through a SQLite outbox and are handed
 * to the client in a window of at most 100 unacknowledged messages; acknowledgements take them out
 * of the store, and while the store fails they wait in memory. Retained topics are published again
 * at each connection. stop posts an offline status, waits up to two seconds for its
 * acknowledgement, then stops the client and joins the worker.
 */
#include "mqtt/MqttPublisher.h"

#include "mqtt/DiscoveryLedger.h"
#include "mqtt/HomeAssistantDiscovery.h"
#include "mqtt/MqttClient.h"
#include "mqtt/Outbox.h"
#include "mqtt/ReadingsOutbox.h"
#include "mqtt/TaskQueue.h"
#include "mqtt/Topics.h"
#include "site/SqliteHandle.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace {

// Events handed to the connection and not yet acknowledged, at most; the
// rest wait in the outbox, not in memory.
constexpr std::size_t kEventWindow = 100;

// A store that cannot be written (locked by another process, disk full) is
// tried again this often, not at every event or acknowledgement: each try
// can wait the store's busy time-out.
constexpr auto kStoreRetry = std::chrono::seconds(1);

// Events kept in memory, at most, while the store cannot take them.
constexpr long kUnstoredLimit = 10000;

// Readings handed to the connection and not yet acknowledged, at most:
// live state and events never queue behind more than these.
constexpr std::size_t kReadingWindow = 32;

// How often the readings' bounds are applied and their backlog counted.
constexpr auto kReadingsCount = std::chrono::seconds(1);

// After a failed write of the readings' cursors, the next try.
constexpr auto kCursorRetry = std::chrono::seconds(10);

}  // namespace

// Everything below runs on the publisher's thread unless it says otherwise.
struct MqttPublisher::Core {
    // Members are initialised in declaration order, and that order matters: topics reads the
    // settings member, while outbox and ledger use store. The client is made last, after units and
    // readings exist, because its handlers capture this and post into tasks.
    Core(MqttSettings givenSettings, const std::string& storePath, std::vector<MqttUnit> givenUnits,
         WriteSink givenWriteSink, LogSink givenLog, std::shared_ptr<TaskQueue> queue,
         RecordDocument givenRecordDocument)
        : settings(std::move(givenSettings)),
          topics{settings.baseTopic},
          store(storePath),
          outbox(store, settings.outboxLimit),
          ledger(store),
          writeSink(std::move(givenWriteSink)),
          log(std::move(givenLog)),
          tasks(std::move(queue)),
          recordDocument(std::move(givenRecordDocument))
    {
        for (auto& unit : givenUnits) {
            units[unit.dataId] = std::move(unit);
        }
        if (recordDocument) {
            readings = std::make_unique<ReadingsOutbox>(
                store, storePath, settings.readingsLimit,
                std::chrono::hours(settings.readingsMaxAgeHours));
            readings->setUnits(unitIds());
            // Run once here so that nextReadingsCount is set, the bounds are applied and the
            // backlog shows in the statistics before any connection.
            countReadings();
        }
        // The depth starts from what the store already holds before anything is published.
        statistics.outboxDepth = outbox.depth();
        client = std::make_unique<MqttClient>(settings, clientHandlers());
    }

    MqttClient::Handlers clientHandlers()
    {
        // Called on the network thread: hand on and return.
        MqttClient::Handlers handlers;
        // Each handler copies its arguments into the posted task, since the references it receives
        // are not held after it returns.
        handlers.connected = [this] { post([this] { connected(); }); };
        handlers.refused = [this](const std::string& reason) {
            post([this, reason] { refused(reason); });
        };
        handlers.disconnected = [this](const std::string& reason) {
            post([this, reason] { disconnected(reason); });
        };
        handlers.acknowledged = [this](int messageId) {
            post([this, messageId] { acknowledged(messageId); });
        };
        handlers.message = [this](const std::string& topic, const std::string& payload,
                                  bool retained) {
            post([this, topic, payload, retained] { command(topic, payload, retained); });
        };
        handlers.libraryError = [this](const std::string& line) {
            post([this, line] { reportOnce("mqtt: " + line); });
        };
        return handlers;
    }

    void post(std::function<void()> task) { tasks->post(std::move(task)); }

    void say(const std::string& line)
    {
        if (log) log(line);
    }

    // Problems that come back at every attempt are said once per outage.
    void reportOnce(const std::string& line)
    {
        // reported is cleared at every connection, so the same line is said again only during a
        // later outage.
        if (reported.insert(line).second) say(line);
    }

    // Takes a pointer to a counter member. For example, count(&MqttStatistics::storeErrors) adds
    // one to that field, under the lock that statistics() also takes.
    void count(long MqttStatistics::*field, long amount = 1)
    {
        std::lock_guard<std::mutex> lock(statisticsMutex);
        statistics.*field += amount;
    }

    void setDepth()
    {
        std::lock_guard<std::mutex> lock(statisticsMutex);
        // Depth as a reader would see it: stored entries already acknowledged are subtracted, and
        // events held only in memory are added. For example, 40 stored, 3 unremoved and 5 unstored
        // give 42.
        statistics.outboxDepth = outbox.depth() - static_cast<long>(unremoved.size()) +
                                 static_cast<long>(unstored.size());
        statistics.droppedEvents = outbox.dropped() + droppedUnstored;
    }

    void setConnected(bool value)
    {
        std::lock_guard<std::mutex> lock(statisticsMutex);
        statistics.connected = value;
    }

    int publish(const std::string& topic, const std::string& payload, bool retain)
    {
        // A negative ID means the library did not take the message, and it is not counted as a
        // publication.
        const int messageId = client->publish(topic, payload, retain);
        if (messageId >= 0) count(&MqttStatistics::publications);
        return messageId;
    }

    void connected()
    {
        isConnected = true;
        setConnected(true);
        reported.clear();
        say("mqtt: connected to " + settings.url.text() + " as " + settings.clientId);
        // The retained online status takes the place of the offline will that start registered.
        publish(topics.status(), "online", true);
        client->subscribe(topics.writeCommands());
        // The latest payload of each retained topic is published at every connection, including
        // payloads that keepRetained only stored while offline.
        for (const auto& [topic, payload] : retained) {
            publish(topic, payload, true);
        }
        publishDiscovery();
        pump();
    }

    void refused(const std::string& reason)
    {
        std::string line = "mqtt: " + settings.url.text() + " refused the connection: " + reason;
        if (!settings.user.empty()) {
            line += " (user \"" + settings.user + "\"; check the user name and the password in "
                    "passwordFile or passwordEnv)";
        }
        reportOnce(line + "; trying again");
    }

    void disconnected(const std::string& reason)
    {
        // A disconnect with no connection before it, such as a failed attempt, changes nothing and
        // is not counted.
        if (!isConnected) {
            return;
        }
        // inFlight is kept as it is, because the library sends what it was handed again after a
        // reconnect, and those acknowledgements still arrive here.
        isConnected = false;
        setConnected(false);
        if (readings) {
            readings->connectionLost();
        }
        // A disconnect while stopping is expected, so it is neither counted nor said.
        if (!stopping) {
            count(&MqttStatistics::disconnections);
            say("mqtt: connection to " + settings.url.text() + " lost (" + reason +
                "); events wait in the outbox while it reconnects");
        }
    }

    void acknowledged(int messageId)
    {
        count(&MqttStatistics::acknowledgements);
        // The acknowledgement of the offline status releases stop's wait. offlineMessageId starts
        // at -2, so neither a real ID nor the library's -1 can match it before goOffline sets it.
        if (messageId == offlineMessageId) {
            std::lock_guard<std::mutex> lock(offlineMutex);
            offlineAcknowledged = true;
            offlineDone.notify_all();
        }
        // An ID the readings outbox claims belongs to a reading, not an event, and is handled no
        // further here.
        if (readings && readings->acknowledged(messageId)) {
            setReadingsBacklog();
            pump();
            return;
        }
        // IDs not in inFlight (status, retained topics, command results) end here.
        const auto entry = inFlight.find(messageId);
        if (entry == inFlight.end()) {
            return;
        }
        // Delivered: taken out of the store now, or at the next try if the
        // store cannot be written; never sent again in this run.
        unremoved.push_back(entry->second);
        inFlight.erase(entry);
        // While the store is failing, the removal waits for retryStore instead of paying a busy
        // time-out on each acknowledgement.
        if (!storeFailing) {
            storeWaiting();
        }
        setDepth();
        pump();
    }

    // Writes what waits in memory to the store: acknowledged events taken
    // out, new events put in, oldest first. False when the store failed
    // (said once until it works again, each failure counted).
    bool storeWaiting()
    {
        try {
            // Removals run before additions, and each element is popped only after its store call
            // succeeded. A failure part way therefore leaves the rest in order for the next try.
            while (!unremoved.empty()) {
                outbox.remove(unremoved.front());
                unremoved.pop_front();
            }
            while (!unstored.empty()) {
                const UnstoredEvent& next = unstored.front();
                outbox.add(topics.events(next.dataId), next.payload);
                unstored.pop_front();
            }
        } catch (const StoreError& error) {
            count(&MqttStatistics::storeErrors);
            if (!storeFailing) {
                storeFailing = true;
                say("mqtt: the store \"" + store.path() + "\" cannot be written (" +
                    error.reason() + "); events wait in memory (at most " +
                    std::to_string(unstoredLimit()) + ") until it can be, polling goes on");
            }
            // The next try comes no sooner than one second later, from retryStore.
            nextStoreTry = std::chrono::steady_clock::now() + kStoreRetry;
            return false;
        }
        if (storeFailing) {
            storeFailing = false;
            say("mqtt: the store \"" + store.path() + "\" is written again");
        }
        return true;
    }

    // The memory limit never exceeds the outbox's own limit. For example, an outbox limit of 500
    // keeps at most 500 in memory, while a limit of 50000 keeps 10000.
    long unstoredLimit() const { return std::min(settings.outboxLimit, kUnstoredLimit); }

    // Called between tasks and when idle: the next try of a failing store.
    void retryStore()
    {
        // Called after every task and after each idle wait of up to a second, so readings are
        // counted about once a second whether or not the store is failing.
        if (readings && std::chrono::steady_clock::now() >= nextReadingsCount) {
            countReadings();
            pump();
        }
        if (!storeFailing || std::chrono::steady_clock::now() < nextStoreTry) {
            return;
        }
        storeWaiting();
        setDepth();
        pump();
    }

    // Hands the oldest events not yet handed over to the connection, in
    // order. The library keeps what it was handed and sends it again after
    // a reconnect; what it did not take stays in the outbox for the next
    // connection.
    void pump()
    {
        // Readings are sent only when pumpEvents reports that no event is left, so they always
        // queue behind the events.
        if (pumpEvents()) {
            pumpReadings();
        }
    }

    // True when no event waits to be handed over.
    bool pumpEvents()
    {
        // Each pass fills the window. For example, with 97 in flight it asks the outbox for 3
        // entries after lastHandedOver.
        while (isConnected && inFlight.size() < kEventWindow) {
            std::vector<OutboxEntry> entries;
            try {
                entries =
                    outbox.after(lastHandedOver, static_cast<int>(kEventWindow - inFlight.size()));
            } catch (const StoreError& error) {
                count(&MqttStatistics::storeErrors);
                reportOnce("mqtt: the outbox cannot be read (" + error.reason() +
                           "); its events are sent when it can be");
                return false;
            }
            // Nothing after the last handed-over entry: the outbox is drained for now.
            if (entries.empty()) {
                return true;
            }
            for (const auto& entry : entries) {
                const int messageId = publish(entry.topic, entry.payload, false);
                // A refused publish stops the pump. lastHandedOver has not moved past this entry,
                // so it is read again at the next pump.
                if (messageId < 0) {
                    return false;
                }
                inFlight[messageId] = entry.id;
                lastHandedOver = entry.id;
                outbox.handedOver(lastHandedOver);
            }
        }
        // Reached when disconnected or when the window is full, so readings wait as well.
        return false;
    }

    std::vector<unsigned> unitIds() const
    {
        std::vector<unsigned> ids;
        for (const auto& [dataId, unit] : units) {
            (void)unit;
            ids.push_back(dataId);
        }
        return ids;
    }

    // Hands stored readings to the connection, oldest first, a few at a
    // time, behind the events.
    void pumpReadings()
    {
        if (!readings) {
            return;
        }
        try {
            // Ends when disconnected, when 32 readings are in flight, when none waits or when a
            // publish is refused. A HistoryStoreError from any step also ends the loop, but the
            // backlog is still updated afterwards.
            while (isConnected && readings->inFlight() < kReadingWindow) {
                const std::optional<OutgoingReading> reading = readings->next();
                if (!reading) {
                    break;
                }
                const auto completedAt = HistoryStore::fromMs(reading->row.completedMs);
                const std::string document = recordDocument(reading->row.record, completedAt);
                // An empty document means the device refuses the record. It is handed over with ID
                // -1 so the record is passed by and does not block its unit.
                if (document.empty()) {
                    reportOnce("mqtt: a stored record of unit " + std::to_string(reading->dataId) +
                               " has " + std::to_string(reading->row.record.size()) +
                               " bytes, which the device refuses; it is not published and is "
                               "counted as dropped");
                    readings->handedOver(*reading, -1);
                    continue;
                }
                const int messageId = publish(
                    topics.readings(reading->dataId),
                    readingPayload(reading->sequence, reading->dataId, document, completedAt),
                    false);
                if (messageId < 0) {
                    break;
                }
                readings->handedOver(*reading, messageId);
                count(&MqttStatistics::readingsPublished);
            }
        } catch (const HistoryStoreError& error) {
            count(&MqttStatistics::storeErrors);
            reportOnce(std::string("mqtt: readings cannot be read from the history (") +
                       error.what() + "); they are sent when they can be");
        }
        setReadingsBacklog();
    }

    // Once a second or so: the readings' bounds, their backlog counted, and
    // cursors the store did not take written again.
    void countReadings()
    {
        if (!readings) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // Set first, so even a failing pass waits a second before the next one.
        nextReadingsCount = now + kReadingsCount;
        // A store another program holds is not waited for every second: each
        // try can wait the store's busy time-out on this thread.
        if (!storeFailing && now >= nextCursorWrite) {
            try {
                readings->writeCursors();
            } catch (const StoreError& error) {
                count(&MqttStatistics::storeErrors);
                nextCursorWrite = now + kCursorRetry;
                reportOnce("mqtt: the readings outbox cannot be written (" + error.reason() +
                           "); readings acknowledged may be sent again after a restart");
            }
        }
        try {
            // The bounds are applied against wall-clock time, unlike the steady clock used for
            // scheduling here.
            readings->enforceBounds(std::chrono::system_clock::now());
        } catch (const StoreError& error) {
            count(&MqttStatistics::storeErrors);
            reportOnce("mqtt: the readings outbox cannot be written (" + error.reason() +
                       "); readings acknowledged may be sent again after a restart");
        } catch (const HistoryStoreError& error) {
            count(&MqttStatistics::storeErrors);
            reportOnce(std::string("mqtt: readings cannot be read from the history (") +
                       error.what() + "); they are sent when they can be");
        }
        if (readings->takeDropNotice()) {
            say("mqtt: readings of a unit waited past the readings outbox's bounds (" +
                std::to_string(settings.readingsLimit) + " per unit, " +
                std::to_string(settings.readingsMaxAgeHours) +
                " hours); the oldest are dropped and counted, and leave a gap in their unit's "
                "\"seq\"");
        }
        setReadingsBacklog();
    }

    void setReadingsBacklog()
    {
        if (!readings) {
            return;
        }
        const ReadingsBacklog backlog = readings->backlog();
        std::lock_guard<std::mutex> lock(statisticsMutex);
        statistics.readingsWaiting = backlog.waiting;
        statistics.readingsOldestMs = backlog.oldestMs;
        statistics.readingsDropped = backlog.dropped;
    }

    void readingStored(unsigned dataId)
    {
        if (!readings) {
            return;
        }
        readings->stored(dataId);
        pump();
    }

    void keepRetained(const std::string& topic, const std::string& payload)
    {
        // Only the latest payload per topic is kept; while offline it waits for connected() to
        // publish it.
        retained[topic] = payload;
        if (isConnected) publish(topic, payload, true);
    }

    void event(unsigned dataId, std::int64_t sequence, const Json::Value& body)
    {
        // The event first joins any older waiting events in memory and is stored after them, so
        // the outbox keeps their order even after a store failure.
        unstored.push_back({dataId, eventPayload(sequence, dataId, body)});
        if (!storeFailing) {
            storeWaiting();
        }
        // Over the limit, the oldest waiting event is dropped rather than the new one. The notice
        // is said only once, because unstoredDropSaid is never reset.
        if (static_cast<long>(unstored.size()) > unstoredLimit()) {
            // Its number is not given again: the gap shows in the unit's "seq".
            unstored.pop_front();
            ++droppedUnstored;
            if (!unstoredDropSaid) {
                unstoredDropSaid = true;
                say("mqtt: " + std::to_string(unstoredLimit()) +
                    " events wait in memory for the store; the oldest are dropped and counted, "
                    "and leave a gap in their unit's \"seq\"");
            }
        }
        if (outbox.takeDropNotice()) {
            say("mqtt: the outbox is full (" + std::to_string(settings.outboxLimit) +
                " events); the oldest are dropped and counted until the broker takes them");
        }
        setDepth();
        pump();
    }

    void command(const std::string& topic, const std::string& payload, bool retainedCommand)
    {
        // A topic that topics.command does not accept as a command is ignored, without an answer.
        const auto target = topics.command(topic);
        // An empty message is how a retained command is taken off the broker.
        if (!target || payload.empty()) {
            return;
        }
        const std::optional<unsigned> dataId = target->dataId;
        const auto unit = dataId ? units.find(*dataId) : units.end();
        WriteCheck check = checkWriteCommand(
            payload, unit == units.end() ? std::set<int>() : unit->second.writableRegisters);
        // The first check that applies replaces whatever checkWriteCommand decided. For example, a
        // retained command to an unknown unit is refused as retained.
        if (retainedCommand) {
            // A retained command would be carried out again at every connection.
            check.command.reset();
            check.refusal = "a retained command is not carried out; publish it without retain";
        } else if (!dataId) {
            // Answered where it came, so the sender sees it; no unit is guessed.
            check.command.reset();
            check.refusal = "\"" + target->unitLevel +
                            "\" is not a data ID: write it as a whole number from 1 to "
                            "4294967295, without leading zeros";
        } else if (payload.find('\0') != std::string::npos) {
            // The JSON reader takes a NUL as the end of the text: what follows
            // it would be ignored unseen.
            check.command.reset();
            check.refusal = "the command holds a NUL byte";
        } else if (unit == units.end()) {
            check.command.reset();
            check.refusal = "no unit with data ID " + std::to_string(*dataId) + " in this site";
        }
        // Always the topic as received: for a data ID written plainly, the same
        // as the unit's own result topic.
        const std::string resultTopic = target->resultTopic;
        // Who asked, as far as MQTT tells: the command's own "id".
        const std::string who = check.id.isString() ? "command \"" + check.id.asString() + "\""
                                                    : "a command without an id";
        // A refusal is counted and passed to the refusal sink when one is set, with data ID 0 when
        // the topic had none. It is then answered on the result topic.
        if (!check.command) {
            count(&MqttStatistics::writesRefused);
            if (refusals) {
                refusals(dataId.value_or(0), check.asked, who, check.refusal);
            }
            publish(resultTopic, writeRefusalPayload(check.id, check.refusal), false);
            return;
        }
        check.command->sender = who;
        const Json::Value id = check.id;
        auto queue = tasks;
        const unsigned unitId = *dataId;
        // The callback may run on another thread, so it posts the result back and publish runs on
        // the worker. It holds its own copy of the queue's shared pointer.
        const WriteQueueing queued =
            writeSink(unitId, *check.command, [this, queue, resultTopic, id, unitId](int result) {
                queue->post([this, resultTopic, id, result, unitId] {
                    if (result == kWriteNotSent) {
                        count(&MqttStatistics::writesRefused);
                        publish(resultTopic,
                                writeRefusalPayload(id, "unit " + std::to_string(unitId) +
                                                            " was announced disconnected before "
                                                            "the write's turn; it was not sent"),
                                false);
                        return;
                    }
                    publish(resultTopic, writeResultPayload(id, result), false);
                });
            });
        // A write the sink did not queue is answered at once with the sink's refusal.
        if (!queued) {
            count(&MqttStatistics::writesRefused);
            publish(resultTopic, writeRefusalPayload(id, queued.refusal), false);
        }
    }

    void publishDiscovery()
    {
        std::vector<DiscoveryMessage> messages;
        // With Home Assistant off, current stays empty but replace is still called, so whatever
        // topics the ledger returns as stale are cleared.
        if (settings.homeAssistant) {
            for (const auto& [dataId, unit] : units) {
                const auto own = discoveryMessages(settings.discoveryPrefix, topics,
                                                   {dataId, unit.name, unit.boundAlarms});
                messages.insert(messages.end(), own.begin(), own.end());
            }
        }
        std::set<std::string> current;
        for (const auto& message : messages) {
            current.insert(message.topic);
        }
        std::set<std::string> stale;
        try {
            stale = ledger.replace(current);
        } catch (const StoreError& error) {
            // When the ledger cannot be written, stale stays empty and only the current messages
            // are published.
            reportOnce(std::string("mqtt: discovery not recorded: ") + error.what());
        }
        for (const auto& topic : stale) {
            // An empty retained payload removes the retained message from the broker.
            publish(topic, "", true);
        }
        for (const auto& message : messages) {
            publish(message.topic, message.payload, true);
        }
    }

    // At the end: what could not be stored is said, not lost in silence.
    void storeBeforeStopping()
    {
        if (unstored.empty() && unremoved.empty()) {
            return;
        }
        // storeWaiting is tried once more even when the store was failing. Events still unstored
        // are added to the dropped count, so the statistics match the gap in seq.
        if (!storeWaiting() && !unstored.empty()) {
            droppedUnstored += static_cast<long>(unstored.size());
            setDepth();
            say("mqtt: " + std::to_string(unstored.size()) +
                " events could not be stored and are lost; their units' \"seq\" will show "
                "the gap");
        }
    }

    void goOffline()
    {
        storeBeforeStopping();
        if (readings) {
            try {
                readings->writeCursors();
            } catch (const StoreError& error) {
                say("mqtt: the readings outbox cannot be written (" + error.reason() +
                    "); readings acknowledged since the last second are sent again at the next "
                    "start");
            }
        }
        // Set after storing, so any disconnect from here on is taken as expected.
        stopping = true;
        // Without a connection nothing can be acknowledged, so stop's wait is released at once.
        if (!isConnected) {
            std::lock_guard<std::mutex> lock(offlineMutex);
            offlineAcknowledged = true;
            offlineDone.notify_all();
            return;
        }
        // If the publish is refused the ID is -1, which no acknowledgement matches, and stop waits
        // its full two seconds.
        offlineMessageId = publish(topics.status(), "offline", true);
    }

    MqttSettings settings;
    Topics topics;
    SqliteHandle store;
    Outbox outbox;
    DiscoveryLedger ledger;
    WriteSink writeSink;
    RefusalSink refusals;
    LogSink log;
    std::shared_ptr<TaskQueue> tasks;
    RecordDocument recordDocument;
    std::unique_ptr<ReadingsOutbox> readings;  // none without recordDocument
    std::chrono::steady_clock::time_point nextReadingsCount;
    std::chrono::steady_clock::time_point nextCursorWrite;
    std::unique_ptr<MqttClient> client;

    std::map<unsigned, MqttUnit> units;
    std::map<std::string, std::string> retained;  // topic -> latest payload
    std::map<int, std::int64_t> inFlight;          // message ID -> outbox entry
    // Highest outbox entry ID handed over; starting at 0, the first pump reads the outbox from its
    // start.
    std::int64_t lastHandedOver = 0;

    // While the store cannot be written: events not yet stored, and
    // acknowledged entries not yet taken out.
    struct UnstoredEvent {
        unsigned dataId;
        std::string payload;
    };
    std::deque<UnstoredEvent> unstored;
    std::deque<std::int64_t> unremoved;
    long droppedUnstored = 0;
    bool unstoredDropSaid = false;
    bool storeFailing = false;
    std::chrono::steady_clock::time_point nextStoreTry;

    bool isConnected = false;
    bool stopping = false;
    std::set<std::string> reported;

    int offlineMessageId = -2;
    std::mutex offlineMutex;
    std::condition_variable offlineDone;
    bool offlineAcknowledged = false;

    mutable std::mutex statisticsMutex;
    MqttStatistics statistics;
};

MqttPublisher::MqttPublisher(MqttSettings settings, const std::string& storePath,
                             std::vector<MqttUnit> units, WriteSink writeSink, LogSink log,
                             RecordDocument recordDocument)
    : tasks_(std::make_shared<TaskQueue>())
{
    core_ = std::make_unique<Core>(std::move(settings), storePath, std::move(units),
                                   std::move(writeSink), std::move(log), tasks_,
                                   std::move(recordDocument));
}

// Stopping first joins the worker, whose tasks use core_, before the members are destroyed.
MqttPublisher::~MqttPublisher() { stop(); }

void MqttPublisher::setRefusalSink(RefusalSink refusals) { core_->refusals = std::move(refusals); }

void MqttPublisher::start()
{
    Core& core = *core_;
    // The worker holds core by reference; stop joins it, and the destructor calls stop before
    // core_ goes.
    worker_ = std::thread([tasks = tasks_, &core] {
        std::function<void()> task;
        for (;;) {
            // take waits at most one second for a task, so retryStore still runs while the queue
            // is idle.
            const TaskQueue::Taken taken = tasks->take(task, kStoreRetry);
            if (taken == TaskQueue::Taken::closed) {
                return;
            }
            // Nothing from outside may end the program from this thread: a
            // task that fails is said (once) and the next one runs.
            try {
                if (taken == TaskQueue::Taken::task) {
                    task();
                }
                // Runs after every task as well as after an idle wait.
                core.retryStore();
            } catch (const std::exception& error) {
                core.reportOnce(std::string("mqtt: ") + error.what());
            }
        }
    });
    // Units start offline until the site says otherwise.
    for (const auto& [dataId, unit] : core.units) {
        (void)unit;
        // Posted ahead of client->start, so each unit's offline availability is kept before a
        // connection can be reported.
        tasks_->post([&core, dataId = dataId] {
            core.keepRetained(core.topics.availability(dataId), "offline");
        });
    }
    core.client->start(core.topics.status(), "offline");
}

void MqttPublisher::stop()
{
    if (!worker_.joinable()) {
        return;
    }
    Core& core = *core_;
    // goOffline runs on the worker. This thread waits at most two seconds for the broker's
    // acknowledgement of the offline status.
    tasks_->post([&core] { core.goOffline(); });
    {
        std::unique_lock<std::mutex> lock(core.offlineMutex);
        core.offlineDone.wait_for(lock, std::chrono::seconds(2),
                                  [&core] { return core.offlineAcknowledged; });
    }
    // The client stops only after that wait, so the offline status has had its chance to reach the
    // broker before the clean disconnect.
    core.client->stop();
    tasks_->close();
    worker_.join();
}

void MqttPublisher::unitState(unsigned dataId, const std::string& documentText,
                              std::chrono::system_clock::time_point completedAt, bool fromHistory)
{
    Core& core = *core_;
    tasks_->post([&core, dataId, documentText, completedAt, fromHistory] {
        try {
            core.keepRetained(core.topics.state(dataId),
                              statePayload(dataId, documentText, completedAt, fromHistory));
        } catch (const std::invalid_argument& error) {
            core.reportOnce("mqtt: unit " + std::to_string(dataId) + ": " + error.what() +
                            "; its state is not published");
        }
    });
}

void MqttPublisher::unitAlarms(unsigned dataId, const std::vector<ActiveAlarm>& alarms)
{
    Core& core = *core_;
    // The payload is built on the calling thread, and the posted task only keeps and publishes it.
    tasks_->post([&core, dataId, payload = alarmsPayload(dataId, alarms)] {
        core.keepRetained(core.topics.activeAlarms(dataId), payload);
    });
}

void MqttPublisher::unitAvailability(unsigned dataId, bool online)
{
    Core& core = *core_;
    tasks_->post([&core, dataId, online] {
        core.keepRetained(core.topics.availability(dataId), online ? "online" : "offline");
    });
}

void MqttPublisher::unitEvent(unsigned dataId, std::int64_t sequence, const Json::Value& event)
{
    Core& core = *core_;
    tasks_->post([&core, dataId, sequence, event] { core.event(dataId, sequence, event); });
}

void MqttPublisher::unitReadingStored(unsigned dataId)
{
    Core& core = *core_;
    tasks_->post([&core, dataId] { core.readingStored(dataId); });
}

void MqttPublisher::setUnits(std::vector<MqttUnit> units)
{
    Core& core = *core_;
    tasks_->post([&core, units = std::move(units)]() mutable {
        std::map<unsigned, MqttUnit> next;
        for (auto& unit : units) {
            next[unit.dataId] = std::move(unit);
        }
        // Units no longer listed are marked offline; their other retained topics are left as they
        // are.
        for (const auto& [dataId, unit] : core.units) {
            (void)unit;
            if (next.count(dataId) == 0) {
                core.keepRetained(core.topics.availability(dataId), "offline");
            }
        }
        core.units = std::move(next);
        if (core.readings) {
            try {
                core.readings->setUnits(core.unitIds());
            } catch (const std::exception& error) {
                core.reportOnce(std::string("mqtt: readings of new units: ") + error.what());
            }
        }
        // Discovery is redone only when connected; otherwise connected() does it.
        if (core.isConnected) core.publishDiscovery();
    });
}

MqttStatistics MqttPublisher::statistics() const
{
    std::lock_guard<std::mutex> lock(core_->statisticsMutex);
    // Returns a copy taken under the lock, so any thread may call it.
    return core_->statistics;
}
