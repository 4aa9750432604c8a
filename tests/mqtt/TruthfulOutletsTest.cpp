// What every outlet shows after a restart and for a unit's own alarms, as an
// operator sees it: the real quorlax-host with a site file, its history and
// its web outlet, quorlax-sim as the unit, a real mosquitto and real
// subscribers and HTTP clients.

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "HttpClient.h"
#include "JsonText.h"
#include "TestSubscriber.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <csignal>
#include <map>
#include <thread>

namespace {

using namespace std::chrono;

const std::string kMode1Config = std::string(QUORLAX_SOURCE_DIR) + "/examples/mode1/config.json";
const std::string kMode5Config = std::string(QUORLAX_SOURCE_DIR) + "/examples/mode5/config.json";
// Base MQTT topic written into every site file; unitTopic and the fixture's "#" subscription both
// build on it, so changing it here moves every topic the tests watch.
const std::string kBase = "test/room";
// The host prints this prefix at the start of a line, followed by the web outlet's URL;
// RunningHost matches it only at the start of a line and parses the port from what follows.
const std::string kPageLine = "quorlax-host: status page on ";
// The ID the mode-1 example's signal-definition file binds 过滤器堵塞 to.
const std::string kFilterBlocked = "0153019001";

// For example, unitTopic("state") gives "test/room/units/1/state"; the "1" matches the dataId that
// siteJson gives the only unit.
std::string unitTopic(const std::string& leaf) { return kBase + "/units/1/" + leaf; }

// Unit 1 alone on a TCP line to `where`, with history, MQTT and the web outlet.
std::string siteJson(const std::string& where, const std::string& config,
                     const std::string& brokerUrl)
{
    return "{\"site\": \"room\", \"interval\": 0.2, \"history\": \"history.sqlite\",\n"
           " \"http\": {\"listen\": \"127.0.0.1:0\"},\n"
           " \"mqtt\": {\"url\": \"" + brokerUrl + "\", \"baseTopic\": \"" + kBase +
           "\", \"reconnectMaxSeconds\": 1, \"homeAssistant\": true},\n"
           " \"lines\": [{\"name\": \"line 1\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
           where.substr(where.rfind(':') + 1) +
           "}, \"timeoutMs\": 100,\n   \"units\": [{\"dataId\": 1, \"slave\": 1, \"config\": \"" +
           config + "\"}]}]}\n";
}

// quorlax-host on a site; its web port read from the line naming the page.
struct RunningHost {
    // Reads output one line at a time, waiting up to a second for each, for at most 30 seconds,
    // until the page line appears. Every line read is kept in `out` for failure messages. If the
    // line never comes, port stays 0, which each test asserts against before using the outlet.
    explicit RunningHost(const std::string& site)
        : program(std::make_unique<BackgroundProgram>(
              std::vector<std::string>{kHostProgram, "--site", site}))
    {
        const auto until = steady_clock::now() + seconds(30);
        while (port == 0 && steady_clock::now() < until) {
            const std::string line = program->readLine(seconds(1));
            out += line + "\n";
            if (line.rfind(kPageLine, 0) == 0) {
                port = portOfUrl(line.substr(kPageLine.size()));
            }
        }
    }
    // SIGTERM asks for an orderly shutdown, in which the host says goodbye on its status topic.
    // The lines consumed while waiting for the port are put in front of the rest, so the result
    // holds the whole console.
    ProgramResult stop()
    {
        program->sendSignal(SIGTERM);
        ProgramResult result = program->wait(seconds(30));
        result.out = out + result.out;
        return result;
    }
    // A GET on the host's web outlet with the body parsed as JSON; it is meaningful only once port
    // is nonzero.
    Json::Value api(const std::string& target) const
    {
        return jsonText(httpRequest(port, target).body);
    }
    std::string metrics() const { return httpRequest(port, "/metrics").body; }

    std::unique_ptr<BackgroundProgram> program;
    std::string out;
    int port = 0;
};

// Polls every 100 ms. It checks once more after the deadline, so a condition that became true
// during the last sleep still counts.
bool waitUntil(const std::function<bool()>& condition, milliseconds limit = seconds(30))
{
    const auto until = steady_clock::now() + limit;
    while (steady_clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    return condition();
}

// Parses every message that arrived on exactly `topic`, keeping the order in which the subscriber
// returns them.
std::vector<Json::Value> payloadsOn(const TestSubscriber& subscriber, const std::string& topic)
{
    std::vector<Json::Value> payloads;
    for (const auto& message : subscriber.on(topic)) {
        payloads.push_back(jsonText(message.payload));
    }
    return payloads;
}

// The metric sample lines of `name` for unit 1.
std::vector<std::string> samples(const std::string& metrics, const std::string& name)
{
    std::vector<std::string> found;
    for (const std::string& line : linesOf(metrics)) {
        // The "{" after the name skips HELP and TYPE lines and longer metric names that share the
        // prefix. The data_id label then keeps only unit 1's samples.
        if (line.rfind(name + "{", 0) == 0 && line.find("data_id=\"1\"") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// Takes the text after the last space, so `quorlax_unit_connected{data_id="1"} 0` gives 0.
// std::stod throws if that text is not a number.
double sampleValue(const std::string& line) { return std::stod(line.substr(line.rfind(' ') + 1)); }

// The "since" of alarm `id` in a list of {"id", "since"} objects; empty when absent.
std::string sinceOf(const Json::Value& alarms, const std::string& id)
{
    // The first matching id wins. An empty result cannot tell an absent alarm from one whose since
    // is empty.
    for (const Json::Value& alarm : alarms) {
        if (alarm["id"].asString() == id) {
            return alarm["since"].asString();
        }
    }
    return "";
}

// The last value reported for each signal in change-report events.
std::map<std::string, double> reportedValues(const std::vector<Json::Value>& events)
{
    std::map<std::string, double> values;
    for (const Json::Value& event : events) {
        // Later reports overwrite earlier ones, so the map ends with each signal's final reported
        // value. Events of other types are ignored.
        if (event["type"].asString() == "changeReport") {
            values[event["signalId"].asString()] = event["value"].asDouble();
        }
    }
    return values;
}

class TruthfulOutlets : public ::testing::Test {
protected:
    // The members are built in declaration order: the scratch directory first, then the broker
    // that runs in it, then the subscriber that needs the broker's port. The subscriber's wildcard
    // sees both runs of a test, which is why firstRun clears it.
    TruthfulOutlets() : broker(scratch.path()), subscriber(broker.port(), {kBase + "/#"}) {}

    // A first run against a unit with its filter blocked, until the alarm
    // is active and some states were published; what it published.
    void firstRun(const std::string& site)
    {
        RunningHost host(site);
        ASSERT_NE(host.port, 0) << host.out;
        // Waits until there are at least three state messages and an event payload containing
        // kFilterBlocked as a substring. The payload is not parsed for this check.
        ASSERT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
            int states = 0;
            bool raised = false;
            for (const auto& message : messages) {
                states += message.topic == unitTopic("state");
                raised = raised || (message.topic == unitTopic("events") &&
                                    message.payload.find(kFilterBlocked) != std::string::npos);
            }
            return states >= 3 && raised;
        }, seconds(60)));
        const ProgramResult run = host.stop();
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        // Its goodbye comes after everything it published before.
        ASSERT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
            return !messages.empty() && messages.back().topic == kBase + "/status" &&
                   messages.back().payload == "offline";
        }));
        // The last state published before shutdown is the record a restarted host must show from
        // its history, unchanged.
        const auto states = payloadsOn(subscriber, unitTopic("state"));
        storedAt = states.back()["completedAt"].asString();
        firstEvents = payloadsOn(subscriber, unitTopic("events"));
        // The since is taken from the last active-alarm list, the one published closest to
        // shutdown.
        alarmSince = sinceOf(payloadsOn(subscriber, unitTopic("alarms/active")).back()["alarms"],
                             kFilterBlocked);
        ASSERT_FALSE(alarmSince.empty());
        // The event that raised it tells the same time as the list.
        int raisedEvents = 0;
        for (const Json::Value& event : firstEvents) {
            if (event["type"].asString() == "alarmRaised" &&
                event["alarmId"].asString() == kFilterBlocked) {
                ++raisedEvents;
                EXPECT_EQ(event["time"].asString(), alarmSince) << event;
            }
        }
        EXPECT_EQ(raisedEvents, 1);
        // Clearing here leaves the test's later checks seeing only what the second run publishes.
        subscriber.clear();
    }

    ScratchDir scratch;
    BrokerProcess broker;
    TestSubscriber subscriber;
    // Both of these are compared against what the restarted host shows.
    std::string storedAt;     // completion time of the last state of the first run
    std::string alarmSince;   // since of the filter alarm in the first run
    std::vector<Json::Value> firstEvents;
};

TEST_F(TruthfulOutlets, AfterARestartAgainstADeadUnitTheStoredRecordIsShownAsStoredAndTheUnitOffline)
{
    auto simulator = std::make_unique<SimulatorProcess>(std::vector<std::string>{
        "--scenario", "static", "--registers",
        scratch.write("filter.json", "{\"filter_blocked\": 1}")});
    const std::string site =
        scratch.write("site.json", siteJson(simulator->where(), kMode1Config, broker.url()));
    firstRun(site);
    ASSERT_FALSE(HasFailure());
    // The simulator is stopped and destroyed, so nothing answers on the unit's port during the
    // second run.
    simulator->program().sendSignal(SIGTERM);
    simulator->program().wait();
    simulator.reset();

    RunningHost host(site);
    ASSERT_NE(host.port, 0) << host.out;
    // Long enough for the unit to be announced disconnected.
    ASSERT_TRUE(waitUntil([&] {
        // The counter is read from the metrics. samples is empty until the host exports the
        // counter, hence the check before front().
        const auto failed = samples(host.metrics(), "quorlax_unit_cycles_failed_total");
        return !failed.empty() && sampleValue(failed.front()) >= 4;
    }, seconds(60)));
    // Any state message at all, since the subscriber was cleared and only the restarted host
    // publishes now.
    ASSERT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
        for (const auto& message : messages) {
            if (message.topic == unitTopic("state")) return true;
        }
        return false;
    }));

    // The API: offline, the stored record with its own time, its alarm with its since.
    const Json::Value units = host.api("/api/units");
    ASSERT_EQ(units["units"].size(), 1u) << units;
    const Json::Value& unit = units["units"][0];
    EXPECT_FALSE(unit["online"].asBool()) << unit;
    EXPECT_TRUE(unit["fromHistory"].asBool()) << unit;
    // The stored record keeps the completion time of the first run; the restart must not restamp
    // it.
    EXPECT_EQ(unit["completedAt"].asString(), storedAt) << unit;
    const Json::Value state = host.api("/api/units/1");
    EXPECT_FALSE(state["online"].asBool()) << state;
    EXPECT_TRUE(state["fromHistory"].asBool()) << state;
    EXPECT_EQ(sinceOf(host.api("/api/units/1/alarms")["alarms"], kFilterBlocked), alarmSince);

    // The metrics: not connected, no signal value given as current, the
    // time of the stored completion.
    const std::string metrics = host.metrics();
    const auto connected = samples(metrics, "quorlax_unit_connected");
    ASSERT_EQ(connected.size(), 1u) << metrics;
    EXPECT_EQ(sampleValue(connected.front()), 0);
    // Values from history must not appear as current signal values in the metrics.
    EXPECT_TRUE(samples(metrics, "quorlax_signal_value").empty()) << metrics;
    const auto completed = samples(metrics, "quorlax_unit_last_completed_timestamp_seconds");
    ASSERT_EQ(completed.size(), 1u) << metrics;
    // A positive timestamp shows that the stored completion is exported even while the unit is not
    // connected.
    EXPECT_GT(sampleValue(completed.front()), 0);

    const ProgramResult run = host.stop();
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    // MQTT: never online; the stored state marked as stored, with its own
    // time; no event at all; the alarm with its first since.
    for (const auto& message : subscriber.on(unitTopic("availability"))) {
        // Every availability message must say offline. The loop also passes when none was
        // published.
        EXPECT_EQ(message.payload, "offline");
    }
    const auto states = payloadsOn(subscriber, unitTopic("state"));
    ASSERT_FALSE(states.empty());
    for (const Json::Value& published : states) {
        EXPECT_TRUE(published["fromHistory"].asBool()) << published;
        EXPECT_EQ(published["completedAt"].asString(), storedAt) << published;
    }
    // gtest evaluates the streamed message only when the check fails, so front() runs only when
    // there is at least one event.
    EXPECT_TRUE(subscriber.on(unitTopic("events")).empty())
        << subscriber.on(unitTopic("events")).front().payload;
    for (const Json::Value& active : payloadsOn(subscriber, unitTopic("alarms/active"))) {
        EXPECT_EQ(sinceOf(active["alarms"], kFilterBlocked), alarmSince) << active;
    }

    // The console: the stored values under their own time, no alarm raised.
    const std::string printed = run.out + run.err;
    // The host still prints the stored values but must raise nothing and report no change for
    // them.
    EXPECT_NE(printed.find("unit 1 stored values of "), std::string::npos) << printed;
    EXPECT_EQ(printed.find("alarm raised"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("change report"), std::string::npos) << printed;
}

TEST_F(TruthfulOutlets, ARestartRaisesNothingThatWasActiveBeforeItAndIsStillActive)
{
    // Here the simulator keeps running across both runs, so the filter alarm stays active through
    // the restart.
    SimulatorProcess simulator({"--scenario", "static", "--registers",
                                scratch.write("filter.json", "{\"filter_blocked\": 1}")});
    const std::string site =
        scratch.write("site.json", siteJson(simulator.where(), kMode1Config, broker.url()));
    firstRun(site);
    ASSERT_FALSE(HasFailure());
    const auto reported = reportedValues(firstEvents);

    RunningHost host(site);
    ASSERT_NE(host.port, 0) << host.out;
    // Several live cycles after the restart.
    ASSERT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
        int live = 0;
        for (const auto& message : messages) {
            live += message.topic == unitTopic("state") &&
                    !jsonText(message.payload)["fromHistory"].asBool();
        }
        return live >= 3;
    }, seconds(60)));
    EXPECT_EQ(sinceOf(host.api("/api/units/1/alarms")["alarms"], kFilterBlocked), alarmSince);
    EXPECT_TRUE(host.api("/api/units")["units"][0]["online"].asBool());
    const ProgramResult run = host.stop();
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    std::int64_t lastSequence = 0;
    // The highest sequence number of the first run; every event after the restart must continue
    // above it.
    for (const Json::Value& event : firstEvents) {
        lastSequence = std::max<std::int64_t>(lastSequence, event["seq"].asInt64());
    }
    for (const Json::Value& event : payloadsOn(subscriber, unitTopic("events"))) {
        EXPECT_NE(event["type"].asString(), "alarmRaised") << event;
        EXPECT_GT(event["seq"].asInt64(), lastSequence) << event;
        if (event["type"].asString() == "changeReport") {
            const auto before = reported.find(event["signalId"].asString());
            // A change report counts as repeated when the signal's value equals the last value the
            // first run reported for it. A new signal, or a new value, passes.
            EXPECT_FALSE(before != reported.end() && before->second == event["value"].asDouble())
                << "reported again: " << event;
        }
    }
    for (const Json::Value& active : payloadsOn(subscriber, unitTopic("alarms/active"))) {
        EXPECT_EQ(sinceOf(active["alarms"], kFilterBlocked), alarmSince) << active;
    }
    // No raise line on the console either, matching the absence of alarmRaised events.
    EXPECT_EQ((run.out + run.err).find("alarm raised"), std::string::npos) << run.out << run.err;
}

TEST_F(TruthfulOutlets, AMode5UnitsOwnAlarmIsAnAlarmOnEveryOutletWithOneId)
{
    // Its own fault, and a return air of 40.0 degC, over both upper limits.
    SimulatorProcess simulator({"--scenario", "static", "--registers",
                                scratch.write("fault.json", "{\"unit_fault\": 1, \"22\": 400}")});
    const std::string site =
        scratch.write("site.json", siteJson(simulator.where(), kMode5Config, broker.url()));
    // Subscribed before the host starts, so the discovery messages published at startup reach it.
    TestSubscriber discovery(broker.port(), {"homeassistant/#"});
    RunningHost host(site);
    ASSERT_NE(host.port, 0) << host.out;

    // MQTT: the active alarm and its event.
    std::string id;
    std::string since;
    // id and since are taken from every active list containing the alarm named 整机故障, so the latest
    // list wins. The wait ends once id is set.
    ASSERT_TRUE(subscriber.waitFor([&](const std::vector<ReceivedMessage>& messages) {
        for (const auto& message : messages) {
            if (message.topic != unitTopic("alarms/active")) continue;
            const Json::Value active = jsonText(message.payload);
            for (const Json::Value& alarm : active["alarms"]) {
                if (alarm["name"].asString() == "整机故障") {
                    id = alarm["id"].asString();
                    since = alarm["since"].asString();
                }
            }
        }
        return !id.empty();
    }, seconds(60)));
    ASSERT_TRUE(subscriber.waitFor([&](const std::vector<ReceivedMessage>& messages) {
        for (const auto& message : messages) {
            // Messages on other topics give a null value, whose fields read as empty strings, so
            // they never match.
            const Json::Value event = message.topic == unitTopic("events")
                                          ? jsonText(message.payload) : Json::Value();
            if (event["type"].asString() == "alarmRaised" && event["alarmId"].asString() == id &&
                event["name"].asString() == "整机故障") {
                return true;
            }
        }
        return false;
    }));

    // The web outlet: the unit's alarms, the site's, and the metrics.
    EXPECT_EQ(sinceOf(host.api("/api/units/1/alarms")["alarms"], id), since);
    // The site-wide list, where each alarm also carries its unit's dataId.
    const Json::Value site_alarms = host.api("/api/alarms")["alarms"];
    bool listed = false;
    for (const Json::Value& alarm : site_alarms) {
        listed = listed || (alarm["dataId"].asUInt() == 1 && alarm["id"].asString() == id &&
                            alarm["name"].asString() == "整机故障" &&
                            alarm["since"].asString() == since);
    }
    EXPECT_TRUE(listed) << site_alarms;
    // A limit alarm is named for what it means, the same on every outlet.
    const std::string limitName = "回风温度 above 32 (level 2)";
    bool limitListed = false;
    for (const Json::Value& alarm : site_alarms) {
        limitListed = limitListed || (alarm["name"].asString() == limitName &&
                                      alarm["limit"].asString() == "32" &&
                                      alarm["value"].asString() == "40");
    }
    EXPECT_TRUE(limitListed) << site_alarms;
    // Both the active list and an event must name the limit alarm; they may come in separate
    // messages.
    EXPECT_TRUE(subscriber.waitFor([&](const std::vector<ReceivedMessage>& messages) {
        bool active = false;
        bool raised = false;
        for (const auto& message : messages) {
            if (message.topic != unitTopic("alarms/active") &&
                message.topic != unitTopic("events")) {
                continue;
            }
            const Json::Value payload = jsonText(message.payload);
            if (message.topic == unitTopic("alarms/active")) {
                for (const Json::Value& alarm : payload["alarms"]) {
                    active = active || alarm["name"].asString() == limitName;
                }
            }
            raised = raised || (message.topic == unitTopic("events") &&
                                payload["name"].asString() == limitName);
        }
        return active && raised;
    }));
    const std::string metrics = host.metrics();
    // A raw search that also requires the alarm label to come first in the sample.
    EXPECT_NE(metrics.find("quorlax_alarm_active{alarm=\"" + limitName + "\""), std::string::npos)
        << metrics;
    bool exported = false;
    // A fresh scrape, checked for the unit's own alarm by its id, with value 1 while it is active.
    for (const std::string& line : samples(host.metrics(), "quorlax_alarm_active")) {
        exported = exported || (line.find("alarm_id=\"" + id + "\"") != std::string::npos &&
                                sampleValue(line) == 1);
    }
    EXPECT_TRUE(exported) << host.metrics();

    // Home Assistant: a problem sensor for it.
    EXPECT_TRUE(discovery.waitFor([](const std::vector<ReceivedMessage>& messages) {
        for (const auto& message : messages) {
            if (message.topic.find("/binary_sensor/") != std::string::npos &&
                jsonText(message.payload)["name"].asString() == "整机故障") {
                return true;
            }
        }
        return false;
    }));

    const ProgramResult run = host.stop();
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The console line gives the id and the name together, the same pair the other outlets show.
    EXPECT_NE((run.out + run.err).find("alarm raised " + id + " 整机故障"), std::string::npos)
        << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(" " + limitName + " ("), std::string::npos)
        << run.out << run.err;
}

}  // namespace
