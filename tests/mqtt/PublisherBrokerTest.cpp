/*
 * Runs MqttPublisher against a real broker process in a scratch directory, with TestSubscriber
 * clients watching what arrives. The tests cover retained status, availability, state and alarms,
 * and the offline status left when the publisher stops. They check that events cross a broker
 * outage and a publisher restart through the SQLite outbox, in order and without gaps. Other cases
 * cover oldest-first dropping in a full outbox, events kept until their PUBACK, command requests
 * answered on result topics, and the clearing of discovery entries for removed units. Waits poll
 * statistics through eventually; short sleeps are used only where subscriptions need to settle.
 */
#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "JsonText.h"
#include "PublisherSupport.h"
#include "mqtt/Outbox.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// The document is written as the compact writer would write it, with non-ASCII keys escaped and a
// trailing newline, so the publisher's re-encoding is exercised.
const std::string kDocument =
    "{\"AlertArray\":{\"\\u6574\\u673a\\u6545\\u969c\":false},"
    "\"\\u56de\\u98ce\\u6e29\\u5ea6\":23.100000381469727}\n";

// Builds a unit from its data ID, the name "unit N" and its writable registers; the last member is
// left empty.
MqttUnit unit(unsigned dataId, std::set<int> writable = {})
{
    return {dataId, "unit " + std::to_string(dataId), std::move(writable), {}};
}

// A write sink that accepts nothing and never calls done, for tests that send no commands.
WriteQueueing ignoreWrites(unsigned, const WriteCommand&, MqttPublisher::WriteDone) { return {}; }

TEST(PublisherBroker, RetainedStateAlarmsAvailabilityAndStatus)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    CollectedLog log;
    {
        MqttPublisher publisher(testSettings(broker.url()), scratch.file("site.sqlite"),
                                {unit(1), unit(2)}, ignoreWrites, log.sink());
        publisher.start();
        publisher.unitAvailability(1, true);
        publisher.unitState(1, kDocument, system_clock::time_point(seconds(1797317333)));
        publisher.unitAlarms(1, {{"0153001001", "整机故障", system_clock::time_point(seconds(1))}});
        // Acknowledgements are awaited rather than publications, so the broker already holds the
        // retained messages before the late subscriber connects.
        ASSERT_TRUE(eventually([&] { return publisher.statistics().acknowledgements >= 4; }))
            << log.text();

        // A subscriber that comes later finds the latest of each.
        TestSubscriber late(broker.port(), {"test/site/#"});
        EXPECT_EQ(late.waitForLast("test/site/status"), "online");
        EXPECT_EQ(late.waitForLast("test/site/units/1/availability"), "online");
        // Unit 2 was never reported, yet it must read "offline".
        EXPECT_EQ(late.waitForLast("test/site/units/2/availability"), "offline");
        const Json::Value state = jsonText(late.waitForLast("test/site/units/1/state"));
        EXPECT_DOUBLE_EQ(state["回风温度"].asDouble(), 23.100000381469727);
        EXPECT_EQ(state["AlertArray"]["整机故障"], false);
        EXPECT_EQ(state["dataId"].asUInt(), 1u);
        // The time point has whole seconds, so the fraction shows as ".000".
        EXPECT_EQ(state["completedAt"].asString(), "2026-12-15T06:48:53.000Z");
        const Json::Value alarms = jsonText(late.waitForLast("test/site/units/1/alarms/active"));
        EXPECT_EQ(alarms["alarms"][0]["name"].asString(), "整机故障");
        // The subscriber connected after every one of these was published, so each must have
        // reached it as a retained message.
        for (const auto& message : late.messages()) {
            EXPECT_TRUE(message.retained) << message.topic;
        }

        publisher.unitAvailability(1, false);
        EXPECT_TRUE(late.waitFor([](const std::vector<ReceivedMessage>& messages) {
            return !messages.empty() && messages.back().payload == "offline" &&
                   messages.back().topic == "test/site/units/1/availability";
        }));
        // Counted once the client took the message, which may be after the
        // broker passed it on to the subscriber.
        EXPECT_TRUE(eventually([&] { return publisher.statistics().publications >= 6; }))
            << publisher.statistics().publications;
        const MqttStatistics statistics = publisher.statistics();
        // A frozen count of zero disconnections shows the connection held throughout the test.
        EXPECT_TRUE(statistics.connected);
        EXPECT_EQ(statistics.disconnections, 0);
    }
    // Stopped: the site says so itself, retained.
    TestSubscriber after(broker.port(), {"test/site/status"});
    // Read after the publisher has been destroyed: the last retained status must be "offline".
    EXPECT_EQ(after.waitForLast("test/site/status"), "offline");
    EXPECT_NE(log.text().find("mqtt: connected to " + broker.url()), std::string::npos)
        << log.text();
}

TEST(PublisherBroker, EventsCrossABrokerOutageAndARestartInOrderWithoutGaps)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    // A subscriber with a lasting session: the broker keeps its messages
    // across its own restart.
    TestSubscriber subscriber(broker.port(), {"test/site/units/+/events"},
                              {"lasting-subscriber", "", "", ""});
    CollectedLog log;
    const std::string store = scratch.file("site.sqlite");
    // Odd n raises the alarm and even n clears it, and the offset by n gives each event its own
    // time.
    const auto raise = [](int n) {
        return alarmEvent(n % 2 == 1, "0153001001", "整机故障",
                          system_clock::time_point(seconds(1797317333 + n)));
    };
    int sent = 0;
    // Numbered as the site numbers them, on across the restart.
    std::int64_t first = 0;
    std::int64_t second = 0;
    {
        MqttPublisher publisher(testSettings(broker.url()), store, {unit(1), unit(2)}, ignoreWrites,
                                log.sink());
        publisher.start();
        for (; sent < 10; ++sent) publisher.unitEvent(1, ++first, raise(sent));
        // The first ten must be acknowledged and the outbox empty before the broker stops, so the
        // outage starts from a clean state.
        ASSERT_TRUE(eventually([&] { return publisher.statistics().outboxDepth == 0 &&
                                            publisher.statistics().acknowledgements >= 10; }));

        broker.stop();
        ASSERT_TRUE(eventually([&] { return !publisher.statistics().connected; }));
        for (; sent < 25; ++sent) {
            publisher.unitEvent(1, ++first, raise(sent));
            publisher.unitEvent(2, ++second,
                                changeReportEvent("0151011001", sent, system_clock::now()));
        }
        // 15 loop passes times 2 units gives the 30 events stored while disconnected.
        ASSERT_TRUE(eventually([&] { return publisher.statistics().outboxDepth == 30; }));
        EXPECT_EQ(publisher.statistics().disconnections, 1);
    }
    // The controller restarts while the broker is still away.
    {
        MqttPublisher publisher(testSettings(broker.url()), store, {unit(1), unit(2)}, ignoreWrites,
                                log.sink());
        // Before start is called, the reopened store already holds the 30 events, so the outbox
        // survived the first publisher.
        EXPECT_EQ(publisher.statistics().outboxDepth, 30);
        publisher.start();
        // Ten more unit-1 events go on top while the broker is still down, making 40 to drain once
        // it returns.
        for (; sent < 35; ++sent) publisher.unitEvent(1, ++first, raise(sent));
        broker.start();
        // The limit is longer than the 20 s default, to cover reconnecting and draining all 40
        // events.
        ASSERT_TRUE(eventually([&] { return publisher.statistics().outboxDepth == 0; }, seconds(30)))
            << log.text();
    }
    ASSERT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
        // QoS 1 may deliver twice, so only first occurrences count; comparing them with 1..35 and
        // 1..15 proves order and the absence of gaps.
        return withoutRepeats(sequencesOn(messages, "test/site/units/1/events")).size() >= 35 &&
               withoutRepeats(sequencesOn(messages, "test/site/units/2/events")).size() >= 15;
    })) << log.text();
    const auto messages = subscriber.messages();
    EXPECT_EQ(withoutRepeats(sequencesOn(messages, "test/site/units/1/events")), range(1, 35));
    EXPECT_EQ(withoutRepeats(sequencesOn(messages, "test/site/units/2/events")), range(1, 15));
    // The outage must leave a log line that contains "lost".
    EXPECT_NE(log.text().find("lost"), std::string::npos) << log.text();
}

TEST(PublisherBroker, AFullOutboxDropsTheOldestCountsThemAndSaysSoOnce)
{
    ScratchDir scratch;
    // No broker listens on this port yet, so every event stays in the outbox until the limit drops
    // some.
    const int port = freeLoopbackPort();
    CollectedLog log;
    MqttSettings settings = testSettings("mqtt://127.0.0.1:" + std::to_string(port));
    // A limit of 5 with 8 events drops seq 1 to 3, which is why range(4, 8) is expected below.
    settings.outboxLimit = 5;
    MqttPublisher publisher(settings, scratch.file("site.sqlite"), {unit(1)}, ignoreWrites,
                            log.sink());
    publisher.start();
    for (int n = 0; n < 8; ++n) {
        publisher.unitEvent(1, n + 1, changeReportEvent("0151011001", n, system_clock::now()));
    }
    ASSERT_TRUE(eventually([&] { return publisher.statistics().droppedEvents == 3; }));
    EXPECT_EQ(publisher.statistics().outboxDepth, 5);
    // Three drops in one episode must give exactly one log line.
    EXPECT_EQ(log.count("the outbox is full (5 events)"), 1) << log.text();

    BrokerOptions options;
    options.port = port;
    // The broker is started on the port the publisher keeps retrying, so it reconnects and drains
    // the outbox.
    BrokerProcess broker(scratch.path(), options);
    TestSubscriber subscriber(broker.port(), {"test/site/units/1/events"});
    ASSERT_TRUE(eventually([&] { return publisher.statistics().outboxDepth == 0; }, seconds(30)))
        << log.text();
    ASSERT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
        return withoutRepeats(sequencesOn(messages, "test/site/units/1/events")).size() >= 5;
    }));
    EXPECT_EQ(withoutRepeats(sequencesOn(subscriber.messages(), "test/site/units/1/events")),
              range(4, 8));
}

// An event leaves the outbox on its PUBACK, not when it is handed to the
// connection: with the broker frozen, the events handed over stay stored,
// and a controller that ends then (or crashes) still has them.
TEST(PublisherBroker, EventsLeaveTheOutboxOnlyWhenAcknowledged)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    CollectedLog log;
    const std::string store = scratch.file("site.sqlite");
    {
        MqttPublisher publisher(testSettings(broker.url()), store, {unit(1)}, ignoreWrites,
                                log.sink());
        publisher.start();
        ASSERT_TRUE(eventually([&] { return publisher.statistics().connected; })) << log.text();
        // One acknowledgement proves the round trip works before the broker is frozen.
        ASSERT_TRUE(eventually([&] { return publisher.statistics().acknowledgements >= 1; }));
        broker.pause();
        const long before = publisher.statistics().publications;
        for (int n = 0; n < 5; ++n) {
            publisher.unitEvent(1, n + 1,
                                changeReportEvent("0151011001", n, system_clock::now()));
        }
        // Publications count when the client takes a message, so before + 5 shows all five were
        // handed over, while a depth of 5 shows none left the outbox.
        ASSERT_TRUE(eventually([&] { return publisher.statistics().publications >= before + 5; }))
            << log.text();
        EXPECT_EQ(publisher.statistics().outboxDepth, 5);
    }
    // The store is reopened after the publisher is gone, to show the five entries are on disk.
    SqliteHandle handle(store);
    Outbox outbox(handle, 100);
    EXPECT_EQ(outbox.depth(), 5);
    // The paused broker is resumed before its BrokerProcess goes out of scope.
    broker.resume();
}

struct RecordedWrite {
    unsigned dataId;
    WriteCommand command;
};

TEST(PublisherBroker, CommandsReachTheWriteQueueOrAreRefusedWithAResult)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    std::mutex mutex;
    std::vector<RecordedWrite> writes;
    // The sink records each request and returns at once; the result is reported later through
    // done, 3 for value 99 and 1 otherwise, matching the "3" and "1" expected in the cases.
    const auto sink = [&](unsigned dataId, const WriteCommand& command,
                          MqttPublisher::WriteDone done) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            writes.push_back({dataId, command});
        }
        // As a line thread would: later, from another thread.
        std::thread([done, value = command.values.front()] { done(value == 99 ? 3 : 1); })
            .detach();
        return WriteQueueing{};
    };
    TestSubscriber client(broker.port(), {"test/site/units/+/set/result"});
    // Left on the broker before the controller starts: it must not be
    // carried out at (each) connection.
    client.publish("test/site/units/1/set", R"({"id": "w0", "register": 13, "value": 170})", true);
    CollectedLog log;
    MqttPublisher publisher(testSettings(broker.url()), scratch.file("site.sqlite"),
                            {unit(1, {13, 7, 8})}, sink, log.sink());
    publisher.start();
    const Json::Value retainedAnswer = jsonText(client.waitForLast("test/site/units/1/set/result"));
    EXPECT_EQ(retainedAnswer["id"].asString(), "w0");
    EXPECT_EQ(retainedAnswer["result"].asString(), "refused");
    EXPECT_EQ(retainedAnswer["reason"].asString(),
              "a retained command is not carried out; publish it without retain");
    // An empty retained payload removes the retained message on the broker under MQTT, so it is
    // not redelivered on a later connection.
    client.publish("test/site/units/1/set", "", true);  // clears it
    ASSERT_TRUE(eventually([&] { return publisher.statistics().connected; }));
    // The publisher subscribes right after connecting; give it a moment.
    ASSERT_TRUE(eventually([&] { return publisher.statistics().publications >= 2; }));
    // The sleep gives the publisher's subscription time to take effect before the first case is
    // sent.
    std::this_thread::sleep_for(milliseconds(300));

    struct Case {
        std::string topic;
        std::string payload;
        bool retain;
        std::string id;
        std::string result;  // a number, or "refused: <part of the reason>"
    };
    const std::vector<Case> cases = {
        {"test/site/units/1/set", R"({"id": "w1", "register": 13, "value": 85})", false, "w1", "1"},
        {"test/site/units/1/set", R"({"id": "w2", "register": 7, "values": [5, 6]})", false, "w2", "1"},
        {"test/site/units/1/set", R"({"id": "w3", "register": 13, "value": 99})", false, "w3", "3"},
        {"test/site/units/1/set", R"({"id": "w4", "register": 22, "value": 1})", false, "w4",
         "refused: register 22 is not writable"},
        {"test/site/units/1/set", R"({"id": "w5", "register": 13, "value": 70000})", false, "w5",
         "refused: from 0 to 65535"},
        {"test/site/units/1/set", "switch it off", false, "", "refused: not JSON"},
        {"test/site/units/9/set", R"({"id": "w7", "register": 13, "value": 1})", false, "w7",
         "refused: no unit with data ID 9"},
    };
    for (const auto& c : cases) {
        // Clearing before each publish makes waitForLast return this case's answer and not the
        // previous one.
        client.clear();
        client.publish(c.topic, c.payload, c.retain);
        const std::string resultTopic = c.topic + "/result";
        const std::string answer = client.waitForLast(resultTopic);
        ASSERT_FALSE(answer.empty()) << c.payload;
        const Json::Value result = jsonText(answer);
        if (c.id.empty()) {
            EXPECT_TRUE(result["id"].isNull()) << answer;
        } else {
            EXPECT_EQ(result["id"].asString(), c.id) << answer;
        }
        // rfind at position 0 tests for the prefix, and substr(9) strips the nine characters of
        // "refused: " to leave the expected part of the reason.
        if (c.result.rfind("refused: ", 0) == 0) {
            EXPECT_EQ(result["result"].asString(), "refused") << answer;
            EXPECT_NE(result["reason"].asString().find(c.result.substr(9)), std::string::npos)
                << answer;
        } else {
            // A numeric result must equal the number the sink passed to done.
            EXPECT_EQ(result["result"].asInt(), std::stoi(c.result)) << answer;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Only w1, w2 and w3 reach the sink; w4 to w7 are refused before it, and with the retained w0
    // that makes the 5 refusals counted below.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].command.firstRegister, 13);
    EXPECT_EQ(writes[0].command.values, (std::vector<std::uint16_t>{85}));
    // The "values" array of w2 becomes a two-element command, and a single "value" becomes one
    // element.
    EXPECT_EQ(writes[1].command.values, (std::vector<std::uint16_t>{5, 6}));
    EXPECT_EQ(publisher.statistics().writesRefused, 5);  // the retained one too
}

TEST(PublisherBroker, DiscoveryEntriesOfRemovedUnitsAreCleared)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    const std::string store = scratch.file("site.sqlite");
    MqttSettings settings = testSettings(broker.url());
    settings.homeAssistant = true;
    std::map<std::string, std::string> firstIds;
    {
        MqttPublisher publisher(settings, store, {unit(1), unit(2)}, ignoreWrites, nullptr);
        publisher.start();
        TestSubscriber subscriber(broker.port(), {"homeassistant/#"});
        ASSERT_TRUE(subscriber.waitFor(
            [](const std::vector<ReceivedMessage>& messages) { return messages.size() >= 34; }));
        for (const auto& message : subscriber.messages()) {
            // Each topic's unique_id is kept so it can be compared after the restart.
            firstIds[message.topic] = jsonText(message.payload)["unique_id"].asString();
        }
    }
    // Unit 2 is gone from the site when the controller starts again.
    MqttPublisher publisher(settings, store, {unit(1)}, ignoreWrites, nullptr);
    publisher.start();
    // 17 + 17 + 2 follows the per-unit count of 17 entries, with unit 2 still counted.
    ASSERT_TRUE(eventually([&] { return publisher.statistics().acknowledgements >= 17 + 17 + 2; }));
    TestSubscriber subscriber(broker.port(), {"homeassistant/#"});
    // The sleep lets the retained entries reach the new subscriber before they are read.
    std::this_thread::sleep_for(milliseconds(500));
    // What is retained now: unit 1's entries, with the same unique IDs.
    int unitOne = 0;
    for (const auto& message : subscriber.messages()) {
        // A topic that contains "_2/" would be a retained entry of unit 2 left behind.
        ASSERT_EQ(message.topic.find("_2/"), std::string::npos)
            << "still retained: " << message.topic;
        // unique_id must stay the same across restarts.
        EXPECT_EQ(jsonText(message.payload)["unique_id"].asString(), firstIds[message.topic]);
        ++unitOne;
    }
    EXPECT_EQ(unitOne, 17);
}

}  // namespace
