#pragma once
// The site's MQTT outlet. The site hands it snapshots and events from any
// thread; everything else happens on the publisher's own thread (the store,
// the topics, the commands) and on the client's network thread, so a slow
// or absent broker never delays a poll line.

#include "mqtt/MqttSettings.h"
#include "mqtt/WriteCommand.h"
#include "site/RegisterWrite.h"
#include "site/UnitPayloads.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <json/value.h>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

class TaskQueue;

struct MqttUnit {
    unsigned dataId = 0;
    std::string name;
    std::set<int> writableRegisters;
    std::vector<std::string> boundAlarms;  // for Home Assistant's binary sensors
};

struct MqttStatistics {
    long publications = 0;     // messages handed to the broker connection
    long acknowledgements = 0; // PUBACKs received
    long outboxDepth = 0;      // events waiting for their acknowledgement
    long disconnections = 0;   // connections to the broker lost
    long droppedEvents = 0;    // oldest events dropped from a full outbox
    long writesRefused = 0;
    long storeErrors = 0;      // failed writes and reads of the outbox's store
    long readingsPublished = 0; // readings handed to the broker connection
    long readingsWaiting = 0;   // stored readings not yet acknowledged
    std::int64_t readingsOldestMs = 0; // completion of the oldest waiting; 0: none
    long readingsDropped = 0;   // dropped by the readings outbox's bounds
    bool connected = false;
};

class MqttPublisher {
public:
    // Called with 1 (acknowledged), 3 (wrong echo), -1 (no answer) or -2
    // (not sent: the unit was announced disconnected), on any thread.
    using WriteDone = std::function<void(int result)>;
    // Queues a register write to the unit's line; refused with the reason
    // when it cannot be (then `done` is never called).
    using WriteSink = std::function<WriteQueueing(unsigned dataId, const WriteCommand&, WriteDone)>;
    using LogSink = std::function<void(const std::string& line)>;
    // Told of each write command refused before it reached the write sink
    // (not JSON, a register not writable, a retained command, ...), with
    // what it asked for as far as it could be read (register -1 when not)
    // and who sent it as the command names itself; on the publisher's thread.
    using RefusalSink = std::function<void(unsigned dataId, const WriteCommand& asked,
                                           const std::string& who, const std::string& reason)>;
    // The document of a stored record (empty when the device refuses it);
    // called on the publisher's thread only.
    using RecordDocument = std::function<std::string(
        const std::vector<unsigned char>& record, std::chrono::system_clock::time_point completedAt)>;

    // Opens the outbox in the store at `storePath`, the site's history.
    // With `recordDocument`, the history's readings are published too (the
    // readings outbox). Throws StoreError, HistoryStoreError or
    // MqttSettingsError with what to do.
    MqttPublisher(MqttSettings settings, const std::string& storePath, std::vector<MqttUnit> units,
                  WriteSink writeSink, LogSink log, RecordDocument recordDocument = {});
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Before start().
    void setRefusalSink(RefusalSink refusals);
    void start();
    // Publishes "offline", waits briefly for it to be acknowledged, and
    // disconnects. Events not yet acknowledged stay in the outbox.
    void stop();

    // From the site, on any thread.
    void unitState(unsigned dataId, const std::string& documentText,
                   std::chrono::system_clock::time_point completedAt, bool fromHistory = false);
    void unitAlarms(unsigned dataId, const std::vector<ActiveAlarm>& alarms);
    void unitAvailability(unsigned dataId, bool online);
    // An event with the number the site gave it (see EventNumbers).
    void unitEvent(unsigned dataId, std::int64_t sequence, const Json::Value& event);
    // The unit completed a cycle: its record may be in the history now.
    void unitReadingStored(unsigned dataId);
    // The site's units after a reload.
    void setUnits(std::vector<MqttUnit> units);

    MqttStatistics statistics() const;

private:
    struct Core;
    std::unique_ptr<Core> core_;
    std::shared_ptr<TaskQueue> tasks_;
    std::thread worker_;
};
