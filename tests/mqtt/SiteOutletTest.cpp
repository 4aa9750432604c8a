// The outlet on a running site: units on real Modbus (the simulator core on
// loopback TCP), a real broker, real subscribers, the outbox in real SQLite.

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "JsonText.h"
#include "PublisherSupport.h"
#include "SiteTestSupport.h"
#include "mqtt/MqttSiteOutlet.h"
#include "sim/RegisterNames.h"
#include "sim/Simulator.h"
#include "site/Site.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono;

// Port 0 is passed to startTcp by default; port() tells which port is actually served, and the
// availability test hands that number back in to restart a unit where it was.
std::unique_ptr<Simulator> staticSimulator(int port = 0, bool badEcho = false)
{
    SimulatorOptions options;
    options.slave = 1;
    options.scenario = "static";
    options.badEcho = badEcho;
    auto simulator = std::make_unique<Simulator>(options);
    simulator->startTcp("127.0.0.1", port);
    return simulator;
}

// Each (port, dataId) pair becomes its own TCP line holding one example unit at slave 1, so units
// never share a line; an empty historyPath is passed through as is.
SiteLayout siteOf(std::vector<std::pair<int, unsigned>> portsAndIds, double interval = 0.1,
                  const std::string& historyPath = "")
{
    SiteLayout layout;
    layout.name = "test";
    layout.historyPath = historyPath;
    for (const auto& [port, dataId] : portsAndIds) {
        LineLayout line = tcpLine(port, 100);
        line.units.push_back(exampleUnit(dataId, 1, interval));
        layout.lines.push_back(line);
    }
    return layout;
}

// Reads addresses 1 to 65 inclusive, 65 values, so a before and after comparison covers every
// register the writes test could touch.
std::vector<unsigned short> registersOf(Simulator& simulator)
{
    std::vector<unsigned short> values;
    for (int address = 1; address <= 65; ++address) {
        values.push_back(simulator.unit().get(address));
    }
    return values;
}

// The site's own account of a unit's events, as the outlet must pass them on.
struct EventCount {
    // Guards the counts, since add is called from the site's event subscription while the test
    // thread reads them through of.
    std::mutex mutex;
    std::map<unsigned, int> events;
    // Counts only alarm raised, alarm cleared and change report events, per dataId; other kinds of
    // site event are ignored, matching what the outlet publishes on the events topic.
    void add(const SiteEvent& event)
    {
        if (event.kind == SiteEventKind::AlarmRaised || event.kind == SiteEventKind::AlarmCleared ||
            event.kind == SiteEventKind::ChangeReport) {
            std::lock_guard<std::mutex> lock(mutex);
            ++events[event.dataId];
        }
    }
    // An id never seen reads as 0, because operator[] inserts a zero entry for it.
    int of(unsigned dataId)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events[dataId];
    }
};

TEST(SiteOutlet, RetainedStateIsTheUnitsDocumentAndAvailabilityFollowsTheUnit)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    auto first = staticSimulator();
    auto second = staticSimulator();
    first->unit().set(registerOfField("return_air_temp"), 231);
    second->unit().set(registerOfField("run_mode"), 9);
    const int secondPort = second->port();
    Site site(siteOf({{first->port(), 1}, {secondPort, 2}}), testPlugin());
    CollectedLog log;
    MqttSiteOutlet outlet(site, testSettings(broker.url()), scratch.file("site.sqlite"), {},
                          log.sink());
    outlet.start();
    site.start();
    TestSubscriber subscriber(broker.port(), {"test/site/#"});
    // Counts messages on any state topic of either unit, so four may come from one unit repeating;
    // the per-unit checks below wait again on their own.
    ASSERT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
        int states = 0;
        for (const auto& message : messages) {
            states += message.topic.find("/state") != std::string::npos ? 1 : 0;
        }
        return states >= 4;
    })) << log.text();

    // Each published state is the unit's document of one completion,
    // member for member.
    for (const unsigned dataId : {1u, 2u}) {
        const std::string topic = "test/site/units/" + std::to_string(dataId) + "/state";
        const Json::Value state = jsonText(subscriber.on(topic).back().payload);
        const UnitSnapshotPtr snapshot = site.snapshot(dataId);
        // The last state read may be one completion behind the site's snapshot, so this waits
        // until both carry the same completedAt, formatting the snapshot's through statePayload so
        // the texts compare alike.
        ASSERT_TRUE(eventually([&] {
            return jsonText(subscriber.on(topic).back().payload)["completedAt"] ==
                   jsonText(statePayload(dataId, site.snapshot(dataId)->document,
                                         site.snapshot(dataId)->completedAt))["completedAt"];
        }, seconds(5)));
        const Json::Value published = jsonText(subscriber.on(topic).back().payload);
        const Json::Value document = jsonText(site.snapshot(dataId)->document);
        for (const auto& name : document.getMemberNames()) {
            EXPECT_EQ(published[name], document[name]) << dataId << " " << name;
        }
        // Exactly two members beyond the document: dataId, checked next, and completedAt, matched
        // above.
        EXPECT_EQ(published.size(), document.size() + 2);
        EXPECT_EQ(published["dataId"].asUInt(), dataId);
        EXPECT_EQ(subscriber.on("test/site/units/" + std::to_string(dataId) + "/availability")
                      .back()
                      .payload,
                  "online");
    }
    // The register was set to 231 and is expected to read as 23.1 held at single precision, which
    // is why the double is not exactly 23.1.
    EXPECT_DOUBLE_EQ(jsonText(subscriber.on("test/site/units/1/state").back().payload)["回风温度"]
                         .asDouble(),
                     23.100000381469727);
    EXPECT_EQ(jsonText(subscriber.on("test/site/units/2/state").back().payload)["运行模式"]
                  .asString(),
              "送风（加湿）");

    // Unit 2's simulator stops: offline; it comes back: online.
    second.reset();
    // The simulator of unit 2 was destroyed by the reset, so its availability must turn offline.
    EXPECT_TRUE(eventually([&] {
        const auto messages = subscriber.on("test/site/units/2/availability");
        return messages.back().payload == "offline";
    })) << log.text();
    // Restarted on the port recorded before the reset, so the site's unchanged line finds it
    // again; 90 s allows for the reconnect back-off.
    second = staticSimulator(secondPort);
    EXPECT_TRUE(eventually([&] {
        const auto messages = subscriber.on("test/site/units/2/availability");
        return messages.back().payload == "online";
    }, seconds(90)));
    // Unit 1 was online all along.
    bool seenOnline = false;
    // An offline before the first online is tolerated; once online has been seen, any later
    // offline fails the test.
    for (const auto& message : subscriber.on("test/site/units/1/availability")) {
        EXPECT_FALSE(seenOnline && message.payload == "offline");
        seenOnline = seenOnline || message.payload == "online";
    }
    site.stop();
    outlet.stop();
}

// Alarms rise and clear and change reports fire while the broker is away
// for a while, and while the controller itself restarts.
TEST(SiteOutlet, EveryEventReachesTheSubscriberInOrderAcrossOutagesAndRestarts)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    TestSubscriber subscriber(broker.port(), {"test/site/units/+/events"},
                              {"lasting-event-subscriber", "", "", ""});
    auto simulator = staticSimulator();
    const std::string store = scratch.file("site.sqlite");
    EventCount counted;
    int step = 0;
    // Toggles the unit fault and moves the return-air temperature by a
    // whole degree (the example reports changes over 0.3 degrees), then waits
    // for the site to have seen it.
    const auto toggle = [&](Site& site) {
        // The step's parity flips the fault between 1 and 0 and the raw temperature between 210
        // and 200, so every toggle changes both signals.
        ++step;
        // Before the first completion there is no snapshot, and the baseline is 0.
        const long before = site.snapshot(1) ? site.snapshot(1)->completedCycles : 0;
        simulator->unit().set(registerOfField("unit_fault"), step % 2);
        simulator->unit().set(registerOfField("return_air_temp"), 200 + (step % 2) * 10);
        // Two completed cycles, not one, because a cycle already under way may have read the
        // registers before they were set.
        ASSERT_TRUE(eventually([&] { return site.snapshot(1)->completedCycles >= before + 2; }));
    };
    CollectedLog log;
    {
        // The site numbers the events in its store, on across the restart.
        Site site(siteOf({{simulator->port(), 1}}, 0.1, store), testPlugin());
        // The site's own events are counted as the truth to compare with; the subscription lives
        // as long as this block's site.
        Subscription truth = site.events().subscribe([&](const SiteEvent& e) { counted.add(e); });
        MqttSiteOutlet outlet(site, testSettings(broker.url()), store, {}, log.sink());
        outlet.start();
        site.start();
        for (int i = 0; i < 4; ++i) toggle(site);
        // Events from the next four toggles cannot be sent and must wait in the outbox in the
        // store.
        broker.stop();
        for (int i = 0; i < 4; ++i) toggle(site);
        site.stop();
        outlet.stop();
        // A nonzero depth after stopping shows events were left waiting for the second run.
        EXPECT_GT(outlet.statistics().outboxDepth, 0);
    }
    {
        // Restarted while the broker is still away.
        // The site numbers the events in its store, on across the restart.
        Site site(siteOf({{simulator->port(), 1}}, 0.1, store), testPlugin());
        Subscription truth = site.events().subscribe([&](const SiteEvent& e) { counted.add(e); });
        // Same store file as the first run, so the waiting outbox and the event numbering carry
        // on.
        MqttSiteOutlet outlet(site, testSettings(broker.url()), store, {}, log.sink());
        outlet.start();
        site.start();
        for (int i = 0; i < 3; ++i) toggle(site);
        broker.start();
        for (int i = 0; i < 3; ++i) toggle(site);
        site.stop();
        // The broker is back; up to 30 s is allowed for the carried-over and new events to drain
        // before stopping.
        ASSERT_TRUE(eventually([&] { return outlet.statistics().outboxDepth == 0; }, seconds(30)))
            << log.text();
        outlet.stop();
    }
    const int expected = counted.of(1);
    // 14 toggles in all (4+4+3+3); 4 * 14 / 2 is 28, two events per toggle.
    ASSERT_GE(expected, 4 * 14 / 2) << "alarm and change-report events of 14 toggles";
    ASSERT_TRUE(subscriber.waitFor([&](const std::vector<ReceivedMessage>& messages) {
        return withoutRepeats(sequencesOn(messages, "test/site/units/1/events")).size() >=
               static_cast<std::size_t>(expected);
    })) << log.text();
    const auto arrived = sequencesOn(subscriber.messages(), "test/site/units/1/events");
    // Numbered 1 to expected with no gap and none missing, across both runs and the outage.
    EXPECT_EQ(withoutRepeats(arrived), range(1, expected));
}

TEST(SiteOutlet, WritesAreCarriedOutOnlyWhenAllowed)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    auto good = staticSimulator();
    auto badEcho = staticSimulator(0, true);
    Site site(siteOf({{good->port(), 1}, {badEcho->port(), 2}}), testPlugin());
    // Unit 1 may write registers 13 and 14, unit 2 only register 13; no log sink.
    MqttSiteOutlet outlet(site, testSettings(broker.url()), scratch.file("site.sqlite"),
                          {{1, {13, 14}}, {2, {13}}}, nullptr);
    outlet.start();
    site.start();
    TestSubscriber client(broker.port(), {"test/site/units/+/set/result"});
    // Being connected is not enough: the 300 ms pause leaves time for the outlet's subscription to
    // commands.
    ASSERT_TRUE(eventually([&] { return outlet.statistics().connected; }));
    std::this_thread::sleep_for(milliseconds(300));  // its subscription to commands

    // Clears earlier messages so waitForLast returns this command's result, not an older one on
    // the same topic.
    const auto command = [&](unsigned dataId, const std::string& payload) {
        client.clear();
        const std::string topic = "test/site/units/" + std::to_string(dataId) + "/set";
        client.publish(topic, payload);
        return jsonText(client.waitForLast(topic + "/result", seconds(30)));
    };

    Json::Value result = command(1, R"({"id": "on", "register": 13, "value": 85})");
    EXPECT_EQ(result["id"].asString(), "on");
    EXPECT_EQ(result["result"].asInt(), 1);
    EXPECT_EQ(good->unit().get(13), 85);
    // A values array writes consecutive registers from the given one: 170 to 13 and 1 to 14.
    result = command(1, R"({"id": "two", "register": 13, "values": [170, 1]})");
    EXPECT_EQ(result["result"].asInt(), 1);
    EXPECT_EQ(good->unit().get(13), 170);
    EXPECT_EQ(good->unit().get(14), 1);

    // The bad-echo simulator makes the same write end with result 3 instead of 1.
    result = command(2, R"({"id": "echo", "register": 13, "value": 85})");
    EXPECT_EQ(result["id"].asString(), "echo");
    EXPECT_EQ(result["result"].asInt(), 3);

    const auto before = registersOf(*good);
    // Refusals: register 1 is not allowed; three values from 13 reach 15, which is not allowed; a
    // payload that is not JSON; and values outside 0 to 65535.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"id": "r1", "register": 1, "value": 240})", "register 1 is not writable"},
        {R"({"id": "r2", "register": 13, "values": [85, 0, 0]})", "register 15 is not writable"},
        {"switch off", "not JSON"},
        {R"({"id": "r4", "register": 13, "value": 65536})", "from 0 to 65535"},
        {R"({"id": "r5", "register": 13, "value": -85})", "from 0 to 65535"},
    };
    for (const auto& [payload, reason] : refused) {
        result = command(1, payload);
        EXPECT_EQ(result["result"].asString(), "refused") << payload;
        EXPECT_NE(result["reason"].asString().find(reason), std::string::npos)
            << payload << " -> " << result["reason"].asString();
    }
    // Nothing was written: a poll later the unit holds what it held.
    const long cycles = site.snapshot(1)->completedCycles;
    // Two more completed cycles give any write that slipped through time to show in the registers
    // before they are compared.
    ASSERT_TRUE(eventually([&] { return site.snapshot(1)->completedCycles >= cycles + 2; }));
    EXPECT_EQ(registersOf(*good), before);
    // The site is stopped before the outlet, as in the other tests.
    site.stop();
    outlet.stop();
}

}  // namespace
