// quorlax-host publishing a site over MQTT, as an integrator runs it: the
// real program with a site file, quorlax-sim processes as the units, a real
// mosquitto on a free loopback port and real subscribers.

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "JsonText.h"
#include "PublisherSupport.h"
#include "TestCertificates.h"
#include "site/SqliteHandle.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace std::chrono;

const std::string kBase = "test/room";

struct SiteFileUnit {
    unsigned dataId = 1;
    std::string where;  // the simulator's HOST:PORT
    std::vector<int> writable;
};

std::string portOf(const std::string& where) { return where.substr(where.rfind(':') + 1); }

// A site file with each unit on a TCP line of its own, publishing to the
// broker under kBase; `mqttExtra` adds members to "mqtt".
std::string siteJson(const std::vector<SiteFileUnit>& units, const std::string& brokerUrl,
                     const std::string& mqttExtra = "")
{
    std::string lines;
    for (const SiteFileUnit& unit : units) {
        std::string writable;
        for (int address : unit.writable) {
            writable += (writable.empty() ? "" : ", ") + std::to_string(address);
        }
        lines += std::string(lines.empty() ? "" : ",\n") + "  {\"name\": \"line " +
                 std::to_string(unit.dataId) +
                 "\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " + portOf(unit.where) +
                 "}, \"timeoutMs\": 100,\n   \"units\": [{\"dataId\": " +
                 std::to_string(unit.dataId) + ", \"slave\": 1, \"config\": \"" + kExampleConfig +
                 "\", \"writable\": [" + writable + "]}]}";
    }
    return "{\n \"site\": \"room\",\n \"interval\": 0.2,\n \"mqtt\": {\"url\": \"" + brokerUrl +
           "\", \"baseTopic\": \"" + kBase + "\", \"reconnectMaxSeconds\": 1" + mqttExtra +
           "},\n \"lines\": [\n" + lines + "\n ]\n}\n";
}

std::unique_ptr<BackgroundProgram> startHost(const std::string& sitePath,
                                             std::vector<std::string> options = {})
{
    std::vector<std::string> arguments{kHostProgram, "--site", sitePath};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return std::make_unique<BackgroundProgram>(arguments);
}

ProgramResult stopHost(BackgroundProgram& host)
{
    host.sendSignal(SIGTERM);
    return host.wait(seconds(30));
}

std::string unitTopic(unsigned dataId, const std::string& leaf)
{
    return kBase + "/units/" + std::to_string(dataId) + "/" + leaf;
}

int occurrences(const std::string& text, const std::string& part)
{
    int found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// Waits until the last message on `topic` is `payload` (a retained one
// from before may come first).
bool waitUntilLast(TestSubscriber& subscriber, const std::string& topic, const std::string& payload,
                   milliseconds limit = seconds(20))
{
    return subscriber.waitFor(
        [&](const std::vector<ReceivedMessage>& messages) {
            std::string last;
            for (const auto& message : messages) {
                if (message.topic == topic) last = message.payload;
            }
            return last == payload;
        },
        limit);
}

// The retained messages under `pattern` as a fresh subscriber gets them.
std::map<std::string, std::string> retainedOn(int port, const std::string& pattern,
                                              SubscriberOptions options = {})
{
    TestSubscriber subscriber(port, {pattern}, options);
    std::this_thread::sleep_for(milliseconds(500));
    std::map<std::string, std::string> retained;
    for (const auto& message : subscriber.messages()) {
        if (message.retained) {
            retained[message.topic] = message.payload;
        }
    }
    return retained;
}

// --json lines: data ID and completion time -> the document printed.
std::map<std::pair<unsigned, std::string>, Json::Value> printedDocuments(const std::string& out)
{
    std::map<std::pair<unsigned, std::string>, Json::Value> documents;
    for (const std::string& line : linesOf(out)) {
        if (line.rfind("{\"dataId\":", 0) == 0) {
            const Json::Value value = jsonText(line);
            documents[{value["dataId"].asUInt(), value["time"].asString()}] = value["document"];
        }
    }
    return documents;
}

// A state payload is the printed document of the same completion, member
// for member, with "dataId" and "completedAt" besides.
void expectSameDocument(const Json::Value& state, const Json::Value& document)
{
    ASSERT_TRUE(document.isObject());
    Json::Value rest = state;
    rest.removeMember("dataId");
    rest.removeMember("completedAt");
    EXPECT_EQ(rest.getMemberNames(), document.getMemberNames());
    for (const std::string& name : document.getMemberNames()) {
        EXPECT_EQ(rest[name], document[name]) << name;
    }
}

// The program's lines telling of an event of unit `dataId` (alarm raised
// or cleared, change report), as the console prints them.
int eventLines(const std::string& out, unsigned dataId)
{
    int found = 0;
    const std::string unit = "unit " + std::to_string(dataId);
    for (const std::string& line : linesOf(out)) {
        if (line.find(unit) != std::string::npos &&
            (line.find(": alarm raised ") != std::string::npos ||
             line.find(": alarm cleared ") != std::string::npos ||
             line.find(": change report ") != std::string::npos)) {
            ++found;
        }
    }
    return found;
}

// A --stats-json line: the site's object, its members in name order.
bool isStatistics(const std::string& line) { return line.rfind("{\"lines\":", 0) == 0; }

// The last --stats-json object the program printed.
Json::Value lastStatistics(const std::string& out)
{
    Json::Value last;
    for (const std::string& line : linesOf(out)) {
        if (isStatistics(line)) {
            last = jsonText(line);
        }
    }
    return last;
}

Json::Value lastMqttStatistics(const std::string& out) { return lastStatistics(out)["mqtt"]; }

TEST(HostMqtt, RetainedStateIsThePrintedDocumentAndAvailabilityFollowsTheSimulator)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    SimulatorProcess wandering({"--scenario", "demo", "--step-ms", "100"});
    auto steady = std::make_unique<SimulatorProcess>(std::vector<std::string>{"--scenario",
                                                                              "static"});
    const std::string steadyWhere = steady->where();
    const std::string site = scratch.write(
        "site.json", siteJson({{1, wandering.where(), {}}, {2, steadyWhere, {}}}, broker.url()));
    TestSubscriber subscriber(broker.port(), {kBase + "/#"});

    auto host = startHost(site, {"--json"});
    ASSERT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
        std::map<std::string, int> states;
        for (const auto& message : messages) ++states[message.topic];
        return states[unitTopic(1, "state")] >= 3 && states[unitTopic(2, "state")] >= 3;
    }));
    EXPECT_TRUE(waitUntilLast(subscriber, kBase + "/status", "online"));
    EXPECT_TRUE(waitUntilLast(subscriber, unitTopic(2, "availability"), "online"));

    // The unit's simulator stops: the unit is announced offline; it comes
    // back on the same port: online again.
    steady->program().sendSignal(SIGTERM);
    steady->program().wait();
    steady.reset();
    EXPECT_TRUE(waitUntilLast(subscriber, unitTopic(2, "availability"), "offline"));
    subscriber.clear();
    BackgroundProgram again({kSimProgram, "--tcp", steadyWhere, "--scenario", "static"});
    ASSERT_EQ(again.readLine(), steadyWhere);
    EXPECT_TRUE(waitUntilLast(subscriber, unitTopic(2, "availability"), "online", seconds(30)));
    EXPECT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
        for (const auto& message : messages) {
            if (message.topic == unitTopic(2, "state")) return true;
        }
        return false;
    }));

    const ProgramResult run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto documents = printedDocuments(run.out);

    // Every state published is the document printed for the same completion.
    int compared = 0;
    for (const auto& message : subscriber.messages()) {
        if (message.topic.size() < 6 || message.topic.substr(message.topic.size() - 6) != "/state") {
            continue;
        }
        const Json::Value state = jsonText(message.payload);
        const auto printed =
            documents.find({state["dataId"].asUInt(), state["completedAt"].asString()});
        ASSERT_NE(printed, documents.end()) << message.payload;
        expectSameDocument(state, printed->second);
        ++compared;
    }
    EXPECT_GT(compared, 0);

    // What stays on the broker is each unit's last completion, and the
    // controller's goodbye.
    const auto retained = retainedOn(broker.port(), kBase + "/#");
    EXPECT_EQ(retained.at(kBase + "/status"), "offline");
    for (unsigned dataId : {1u, 2u}) {
        const Json::Value state = jsonText(retained.at(unitTopic(dataId, "state")));
        std::string newest;
        for (const auto& [key, document] : documents) {
            if (key.first == dataId) newest = std::max(newest, key.second);
        }
        EXPECT_EQ(state["completedAt"].asString(), newest) << dataId;
        expectSameDocument(state, documents.at({dataId, newest}));
        EXPECT_EQ(jsonText(retained.at(unitTopic(dataId, "alarms/active")))["dataId"].asUInt(),
                  dataId);
    }
    // The statistics count what went to the broker, beside the site's.
    const auto rows = linesStartingWith(run.err, "  mqtt ");
    ASSERT_EQ(rows.size(), 1u) << run.err;
    EXPECT_NE(rows[0].find(", publications "), std::string::npos) << rows[0];
    EXPECT_EQ(rows[0].find("acknowledgements 0,"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find("outbox 0 waiting, 0 dropped; disconnections 0"), std::string::npos)
        << rows[0];
}

// Reads the program's standard output as it comes, until its statistics
// (--stats-json) say `done`; gives everything read.
std::string readUntilStatistics(BackgroundProgram& host,
                                const std::function<bool(const Json::Value&)>& done,
                                seconds limit = seconds(30))
{
    std::string read;
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        const std::string line = host.readLine(seconds(2));
        if (!line.empty()) {
            read += line + "\n";
        }
        if (isStatistics(line) && done(jsonText(line))) {
            break;
        }
    }
    return read;
}

// Alarms rise and clear and change reports fire (the simulator's demo)
// while the broker is away, and while the program itself restarts.
TEST(HostMqtt, EveryEventArrivesInOrderAcrossABrokerOutageAndARestartOfTheProgram)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    TestSubscriber subscriber(broker.port(), {unitTopic(1, "events")},
                              {"lasting-event-subscriber", "", "", ""});
    auto simulator = std::make_unique<SimulatorProcess>(
        std::vector<std::string>{"--scenario", "demo", "--step-ms", "50"});
    const std::string site =
        scratch.write("site.json", siteJson({{1, simulator->where(), {}}}, broker.url()));

    auto host = startHost(site, {"--stats-json"});
    // Some events through the broker first.
    ASSERT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
        return messages.size() >= 5;
    }, seconds(60)));
    broker.stop();
    std::this_thread::sleep_for(seconds(3));
    const ProgramResult first = stopHost(*host);
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    const Json::Value firstMqtt = lastMqttStatistics(first.out);
    EXPECT_EQ(firstMqtt["disconnections"].asInt(), 1) << first.out;
    EXPECT_GT(firstMqtt["outboxDepth"].asInt(), 0) << "events waited for the broker";

    // Started again while the broker is still away; the broker comes back.
    host = startHost(site, {"--stats-json", "--stats-every", "0.5"});
    // Running (its first statistics), and trying the broker for a while.
    std::string second = readUntilStatistics(*host, [](const Json::Value&) { return true; });
    std::this_thread::sleep_for(seconds(2));
    broker.start();
    std::this_thread::sleep_for(seconds(2));
    simulator->program().sendSignal(SIGTERM);
    simulator->program().wait();
    // No more events once the unit is offline (a cycle that completed just
    // before may still have raised some); the outbox empties once the
    // broker took them all. Twice in a row, so the outlet has caught up.
    int settled = 0;
    second += readUntilStatistics(*host, [&settled](const Json::Value& statistics) {
        const Json::Value& mqtt = statistics["mqtt"];
        const bool done = !statistics["lines"][0]["units"][0]["online"].asBool() &&
                          mqtt["connected"].asBool() && mqtt["outboxDepth"].asInt() == 0;
        settled = done ? settled + 1 : 0;
        return settled == 2;
    });
    const ProgramResult rest = stopHost(*host);
    ASSERT_EQ(rest.exitStatus, 0) << rest.err;
    second += rest.out;
    EXPECT_EQ(lastMqttStatistics(second)["outboxDepth"].asInt(), 0) << second << rest.err;
    // What the user was told: the connection lost, then the broker not
    // there (once, though it was tried again every second or two).
    const std::string refused = "quorlax-host: mqtt: cannot connect to " + broker.url() +
                                ": Connection refused\n";
    EXPECT_EQ(occurrences(first.err, "quorlax-host: mqtt: connection to " + broker.url() +
                                         " lost"),
              1)
        << first.err;
    EXPECT_EQ(occurrences(first.err, refused), 1) << first.err;
    EXPECT_EQ(occurrences(rest.err, refused), 1) << rest.err;

    const int expected = eventLines(first.out, 1) + eventLines(second, 1);
    ASSERT_GE(expected, 10) << "the demo raised and cleared alarms and reported changes";
    ASSERT_TRUE(subscriber.waitFor([&](const std::vector<ReceivedMessage>& messages) {
        return withoutRepeats(sequencesOn(messages, unitTopic(1, "events"))).size() >=
               static_cast<std::size_t>(expected);
    })) << first.out << second;
    EXPECT_EQ(withoutRepeats(sequencesOn(subscriber.messages(), unitTopic(1, "events"))),
              range(1, expected));
}

// Another process holds the store locked while the broker comes back and
// acknowledges the events that waited for it, and while new events come:
// the program goes on, says so once, and every event still arrives, in
// order, once the store is free again.
TEST(HostMqtt, AStoreLockedByAnotherProcessStopsNothingAndLosesNoEvent)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    TestSubscriber subscriber(broker.port(), {unitTopic(1, "events")},
                              {"lasting-event-subscriber", "", "", ""});
    auto simulator = std::make_unique<SimulatorProcess>(
        std::vector<std::string>{"--scenario", "demo", "--step-ms", "50"});
    const std::string site =
        scratch.write("site.json", siteJson({{1, simulator->where(), {}}}, broker.url()));

    auto host = startHost(site, {"--stats-json", "--stats-every", "0.5"});
    std::string out = readUntilStatistics(*host, [](const Json::Value& statistics) {
        return statistics["mqtt"]["connected"].asBool();
    }, seconds(60));
    broker.stop();
    out += readUntilStatistics(*host, [](const Json::Value& statistics) {
        return statistics["mqtt"]["outboxDepth"].asInt() >= 5;
    }, seconds(60));
    {
        SqliteHandle other(scratch.file("history.sqlite"));
        other.execute("BEGIN EXCLUSIVE");
        broker.start();
        // The waiting events are acknowledged, and cannot be taken out of
        // the locked store.
        out += readUntilStatistics(*host, [](const Json::Value& statistics) {
            const Json::Value& mqtt = statistics["mqtt"];
            return mqtt["acknowledgements"].asInt() >= 5 && mqtt["storeErrors"].asInt() >= 2;
        }, seconds(90));
        other.execute("COMMIT");
    }
    simulator->program().sendSignal(SIGTERM);
    simulator->program().wait();
    int settled = 0;
    out += readUntilStatistics(*host, [&settled](const Json::Value& statistics) {
        const Json::Value& mqtt = statistics["mqtt"];
        const bool done = !statistics["lines"][0]["units"][0]["online"].asBool() &&
                          mqtt["connected"].asBool() && mqtt["outboxDepth"].asInt() == 0;
        settled = done ? settled + 1 : 0;
        return settled == 2;
    }, seconds(90));
    const ProgramResult rest = stopHost(*host);
    ASSERT_EQ(rest.exitStatus, 0) << rest.err;
    out += rest.out;
    const Json::Value mqtt = lastMqttStatistics(out);
    EXPECT_EQ(mqtt["outboxDepth"].asInt(), 0) << out;
    EXPECT_EQ(mqtt["droppedEvents"].asInt(), 0) << out;
    EXPECT_GE(mqtt["storeErrors"].asInt(), 2) << out;
    // Said once for the outage of the store, naming it and the cause.
    EXPECT_EQ(occurrences(rest.err, "quorlax-host: mqtt: the store \"" +
                                        scratch.file("history.sqlite") +
                                        "\" cannot be written (database is locked)"),
              1)
        << rest.err;

    const int expected = eventLines(out, 1);
    ASSERT_GE(expected, 5) << out;
    ASSERT_TRUE(subscriber.waitFor([&](const std::vector<ReceivedMessage>& messages) {
        return withoutRepeats(sequencesOn(messages, unitTopic(1, "events"))).size() >=
               static_cast<std::size_t>(expected);
    })) << out << rest.err;
    EXPECT_EQ(withoutRepeats(sequencesOn(subscriber.messages(), unitTopic(1, "events"))),
              range(1, expected));
}

// A command published to a unit's set topic, and the result that comes back.
Json::Value command(TestSubscriber& client, unsigned dataId, const std::string& payload)
{
    client.clear();
    client.publish(unitTopic(dataId, "set"), payload);
    const std::string result = client.waitForLast(unitTopic(dataId, "set/result"), seconds(30));
    return result.empty() ? Json::Value() : jsonText(result);
}

TEST(HostMqtt, WritesAreCarriedOutOnlyForTheRegistersTheSiteFileAllows)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    SimulatorProcess good({"--scenario", "static"});
    SimulatorProcess badEcho({"--scenario", "static", "--bad-echo"});
    const std::string site = scratch.write(
        "site.json",
        siteJson({{1, good.where(), {13, 14}}, {2, badEcho.where(), {13}}}, broker.url()));
    auto host = startHost(site, {"--stats-json"});
    TestSubscriber client(broker.port(), {kBase + "/units/+/set/result", kBase + "/status"});
    ASSERT_TRUE(waitUntilLast(client, kBase + "/status", "online"));
    std::this_thread::sleep_for(milliseconds(300));  // its subscription to commands

    Json::Value result = command(client, 1, R"({"id": "off", "register": 13, "value": 85})");
    EXPECT_EQ(result["id"].asString(), "off");
    EXPECT_EQ(result["result"].asInt(), 1);
    EXPECT_EQ(readUnitRegisters(good.where())[12], 85);
    result = command(client, 1, R"({"id": "two", "register": 13, "values": [170, 1]})");
    EXPECT_EQ(result["result"].asInt(), 1);
    EXPECT_EQ(readUnitRegisters(good.where())[12], 170);
    EXPECT_EQ(readUnitRegisters(good.where())[13], 1);

    result = command(client, 2, R"({"id": "echo", "register": 13, "value": 85})");
    EXPECT_EQ(result["id"].asString(), "echo");
    EXPECT_EQ(result["result"].asInt(), 3);

    const auto before = readUnitRegisters(good.where());
    const std::pair<std::string, std::string> refused[] = {
        {R"({"id": "r1", "register": 1, "value": 240})", "register 1 is not writable"},
        {R"({"id": "r2", "register": 13, "values": [85, 0, 0]})", "register 15 is not writable"},
        {"switch off", "not JSON"},
        {R"({"id": "r4", "register": 13, "value": 65536})", "from 0 to 65535"},
        {R"({"id": "r5", "register": 13, "value": -85})", "from 0 to 65535"},
    };
    for (const auto& [payload, reason] : refused) {
        result = command(client, 1, payload);
        EXPECT_EQ(result["result"].asString(), "refused") << payload;
        EXPECT_NE(result["reason"].asString().find(reason), std::string::npos)
            << payload << " -> " << result["reason"].asString();
    }
    result = command(client, 9, R"({"id": "nobody", "register": 13, "value": 85})");
    EXPECT_EQ(result["result"].asString(), "refused");
    EXPECT_NE(result["reason"].asString().find("no unit with data ID 9"), std::string::npos);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(readUnitRegisters(good.where()), before) << "nothing was written";

    // The site file read again (SIGHUP) lets register 15 be written too.
    scratch.write("site.json", siteJson({{1, good.where(), {13, 14, 15}},
                                          {2, badEcho.where(), {13}}},
                                         broker.url()));
    host->sendSignal(SIGHUP);
    EXPECT_TRUE(eventually([&] {
        const Json::Value later =
            command(client, 1, R"({"id": "r6", "register": 15, "value": 7})");
        return later["result"].isInt() && later["result"].asInt() == 1;
    }));
    EXPECT_EQ(readUnitRegisters(good.where())[14], 7);
    // A changed broker section waits for the next start, and says so.
    scratch.write("site.json", siteJson({{1, good.where(), {13, 14, 15}},
                                          {2, badEcho.where(), {13}}},
                                         broker.url(), ", \"keepAlive\": 30"));
    host->sendSignal(SIGHUP);
    std::this_thread::sleep_for(milliseconds(500));

    const ProgramResult run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.err.find("quorlax-host: mqtt: unit 1 may now be written at registers 13, 14, 15\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(occurrences(run.err, "mqtt: the site file's \"mqtt\" member changed; it is taken "
                                   "at the next start"),
              1)
        << run.err;
    EXPECT_GE(lastMqttStatistics(run.out)["writesRefused"].asInt(), 6) << run.out << run.err;
}

// A journal (--events) tells every write carried out for the broker, with its result.
TEST(HostMqtt, TheJournalTellsEveryWriteAndItsResult)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    SimulatorProcess good({"--scenario", "static"});
    SimulatorProcess badEcho({"--scenario", "static", "--bad-echo"});
    const std::string site = scratch.write(
        "site.json",
        siteJson({{1, good.where(), {13, 14}}, {2, badEcho.where(), {13}}}, broker.url()));
    auto host = startHost(site, {"--events"});
    TestSubscriber client(broker.port(), {kBase + "/units/+/set/result", kBase + "/status"});
    ASSERT_TRUE(waitUntilLast(client, kBase + "/status", "online"));
    std::this_thread::sleep_for(milliseconds(300));  // its subscription to commands

    EXPECT_EQ(command(client, 1, R"({"id": "two", "register": 13, "values": [170, 1]})")["result"]
                  .asInt(),
              1);
    EXPECT_EQ(command(client, 2, R"({"id": "echo", "register": 13, "value": 85})")["result"]
                  .asInt(),
              3);
    const ProgramResult run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string journal = run.out + run.err;
    EXPECT_NE(journal.find("quorlax-host: mqtt: unit 1: write 13=170,1: acknowledged by the unit "
                           "(1)\n"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("quorlax-host: mqtt: unit 2: write 13=85: the unit echoed something "
                           "else (3)\n"),
              std::string::npos)
        << journal;
}

// The result published for the command of `id` on the unit's result topic
// (null when none came).
Json::Value resultFor(TestSubscriber& client, unsigned dataId, const std::string& id,
                      milliseconds limit = seconds(30))
{
    Json::Value found;
    client.waitFor(
        [&](const std::vector<ReceivedMessage>& messages) {
            for (const auto& message : messages) {
                if (message.topic == unitTopic(dataId, "set/result")) {
                    const Json::Value result = jsonText(message.payload);
                    if (result["id"].asString() == id) found = result;
                }
            }
            return !found.isNull();
        },
        limit);
    return found;
}

// A command left retained on the broker is never written: neither when the
// controller finds it at connection, nor when it is published retained
// while the controller runs (which a broker delivers to live subscribers
// without the retain mark unless asked to keep it).
TEST(HostMqtt, ARetainedCommandIsNeverCarriedOutBeforeOrWhileRunning)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    SimulatorProcess simulator({"--scenario", "static"});
    const std::string site =
        scratch.write("site.json", siteJson({{1, simulator.where(), {13, 14}}}, broker.url()));
    TestSubscriber client(broker.port(), {kBase + "/units/+/set/result", kBase + "/status"});
    const auto before = readUnitRegisters(simulator.where());
    ASSERT_NE(before[12], 85);
    ASSERT_NE(before[13], 170);
    client.publish(unitTopic(1, "set"), R"({"id": "before", "register": 13, "value": 85})", true);

    auto host = startHost(site, {"--stats-json"});
    const Json::Value atConnection = resultFor(client, 1, "before");
    EXPECT_EQ(atConnection["result"].asString(), "refused") << atConnection;
    EXPECT_NE(atConnection["reason"].asString().find("retained"), std::string::npos)
        << atConnection;
    ASSERT_TRUE(waitUntilLast(client, kBase + "/status", "online"));
    std::this_thread::sleep_for(milliseconds(300));  // its subscription to commands

    client.publish(unitTopic(1, "set"), R"({"id": "during", "register": 14, "value": 170})",
                   true);
    const Json::Value whileRunning = resultFor(client, 1, "during");
    EXPECT_EQ(whileRunning["result"].asString(), "refused") << whileRunning;
    EXPECT_NE(whileRunning["reason"].asString().find("retained"), std::string::npos)
        << whileRunning;
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(readUnitRegisters(simulator.where()), before) << "nothing was written";

    // The same write published plainly is carried out.
    client.publish(unitTopic(1, "set"), "", true);  // takes the retained one off
    client.publish(unitTopic(1, "set"), R"({"id": "plain", "register": 14, "value": 170})");
    EXPECT_EQ(resultFor(client, 1, "plain")["result"], 1);
    EXPECT_EQ(readUnitRegisters(simulator.where())[13], 170);
    EXPECT_EQ(readUnitRegisters(simulator.where())[12], before[12]);

    const ProgramResult run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(lastMqttStatistics(run.out)["writesRefused"].asInt(), 2) << run.out;
}

// Results on the unit's result topic, by command ID, and the order in
// which the topic's messages and the unit's states arrived.
struct ResultsSeen {
    std::map<std::string, std::vector<Json::Value>> byId;
    // Per message of the two topics: the command ID of a result, "" for a state.
    std::vector<std::string> order;
};

ResultsSeen resultsSeen(const std::vector<ReceivedMessage>& messages, unsigned dataId)
{
    ResultsSeen seen;
    for (const auto& message : messages) {
        if (message.topic == unitTopic(dataId, "set/result")) {
            const Json::Value result = jsonText(message.payload);
            seen.byId[result["id"].asString()].push_back(result);
            seen.order.push_back(result["id"].asString());
        } else if (message.topic == unitTopic(dataId, "state")) {
            seen.order.push_back("");
        }
    }
    return seen;
}

// Two units on one line, the second never answering: writes to it once it
// is announced disconnected are refused at once, and a flood of writes to
// the first is bounded and taken between its polls, which go on.
TEST(HostMqtt, WritesNeitherStallNorStarveTheLine)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    // Every reply 30 ms late, so a write costs about as much as a request.
    SimulatorProcess simulator({"--scenario", "static", "--slave", "1", "--delay-ms", "30"});
    const std::string site = scratch.write(
        "site.json",
        "{\"site\": \"room\", \"interval\": 0.2,\n"
        " \"mqtt\": {\"url\": \"" + broker.url() + "\", \"baseTopic\": \"" + kBase +
            "\", \"reconnectMaxSeconds\": 1},\n"
        " \"lines\": [{\"name\": \"shared\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
            portOf(simulator.where()) + "}, \"timeoutMs\": 100, \"retries\": 0,\n"
        "   \"units\": [{\"dataId\": 1, \"slave\": 1, \"config\": \"" + kExampleConfig +
            "\", \"writable\": [13]},\n"
        "             {\"dataId\": 2, \"slave\": 2, \"config\": \"" + kExampleConfig +
            "\", \"writable\": [13]}]}]}\n");
    TestSubscriber client(broker.port(), {kBase + "/#"});
    auto host = startHost(site, {"--stats-json", "--stats-every", "0.5"});
    // Unit 2 announced disconnected (its failed cycles in a row).
    const std::string untilDisconnected =
        readUntilStatistics(*host, [](const Json::Value& statistics) {
            const Json::Value& silent = statistics["lines"][0]["units"][1];
            return !silent["online"].asBool() && silent["failedCycles"].asInt() >= 3;
        }, seconds(90));
    ASSERT_FALSE(lastStatistics(untilDisconnected)["lines"][0]["units"][1]["online"].asBool())
        << untilDisconnected;
    // Its tables go on while the test publishes; read so the pipe never fills.
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        while (draining) host->readLine(milliseconds(200));
    });
    struct StopDraining {
        std::atomic<bool>& draining;
        std::thread& drain;
        ~StopDraining()
        {
            draining = false;
            if (drain.joinable()) drain.join();
        }
    } stopDraining{draining, drain};

    // The silent unit: every write refused with the reason, none waits its
    // time-out on the line.
    client.clear();
    constexpr int kToSilent = 20;
    for (int i = 0; i < kToSilent; ++i) {
        client.publish(unitTopic(2, "set"), "{\"id\": \"s" + std::to_string(i) +
                                                "\", \"register\": 13, \"value\": 85}");
    }
    ASSERT_TRUE(client.waitFor([&](const std::vector<ReceivedMessage>& messages) {
        return resultsSeen(messages, 2).byId.size() == kToSilent;
    }, seconds(60))) << resultsSeen(client.messages(), 2).byId.size();
    for (const auto& [id, results] : resultsSeen(client.messages(), 2).byId) {
        ASSERT_EQ(results.size(), 1u) << id;
        EXPECT_EQ(results[0]["result"].asString(), "refused") << results[0];
        EXPECT_NE(results[0]["reason"].asString().find("unit 2 is disconnected"),
                  std::string::npos)
            << results[0];
    }

    // A flood to the answering unit: each write gets one result, those
    // beyond the unit's queue are refused, and the unit's polls go on
    // between the writes that were taken.
    client.clear();
    constexpr int kFlood = 200;
    for (int i = 0; i < kFlood; ++i) {
        client.publish(unitTopic(1, "set"), "{\"id\": \"f" + std::to_string(i) +
                                                "\", \"register\": 13, \"value\": " +
                                                std::to_string(i % 2 == 0 ? 85 : 170) + "}");
    }
    ASSERT_TRUE(client.waitFor([&](const std::vector<ReceivedMessage>& messages) {
        return resultsSeen(messages, 1).byId.size() == kFlood;
    }, seconds(120))) << resultsSeen(client.messages(), 1).byId.size();
    const ResultsSeen flood = resultsSeen(client.messages(), 1);
    int acknowledged = 0;
    int refused = 0;
    for (const auto& [id, results] : flood.byId) {
        ASSERT_EQ(results.size(), 1u) << id;
        if (results[0]["result"].isInt()) {
            EXPECT_EQ(results[0]["result"].asInt(), 1) << id;
            ++acknowledged;
        } else {
            EXPECT_NE(results[0]["reason"].asString().find("writes waiting"), std::string::npos)
                << results[0];
            ++refused;
        }
    }
    EXPECT_GT(acknowledged, 0);
    EXPECT_GT(refused, 0);
    // States of unit 1 published between its first and its last write.
    std::size_t first = flood.order.size(), last = 0;
    for (std::size_t i = 0; i < flood.order.size(); ++i) {
        const auto result = flood.byId.find(flood.order[i]);
        if (result != flood.byId.end() && result->second[0]["result"].isInt()) {
            first = std::min(first, i);
            last = i;
        }
    }
    int statesBetween = 0;
    for (std::size_t i = first; i < last; ++i) {
        statesBetween += flood.order[i].empty() ? 1 : 0;
    }
    EXPECT_GT(statesBetween, 0) << acknowledged << " writes ran back to back";

    draining = false;
    drain.join();
    const ProgramResult run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(lastMqttStatistics(run.out)["writesRefused"].asInt(), kToSilent + refused)
        << run.out;
}

// A site whose name has spaces, with no base topic of its own: one safe
// segment in every topic, the client ID and Home Assistant's entries; a
// command on a topic whose unit is not written as a data ID is refused on
// the topic it came on, and nothing is written.
TEST(HostMqtt, TheSiteNameIsOneSafeSegmentAndOnlyCanonicalUnitIdsAreCommanded)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    SimulatorProcess simulator({"--scenario", "static"});
    std::string text = siteJson({{1, simulator.where(), {13}}}, broker.url(),
                                ", \"homeAssistant\": true");
    const auto replace = [&text](const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace("\"site\": \"room\"", "\"site\": \"equipment room 7\"");
    replace("\"baseTopic\": \"" + kBase + "\", ", "");
    const std::string site = scratch.write("site.json", text);
    const std::string base = "quorlax/equipment_room_7";
    TestSubscriber client(broker.port(), {"#"});
    auto host = startHost(site);
    ASSERT_TRUE(waitUntilLast(client, base + "/status", "online")) << text;
    ASSERT_FALSE(client.waitForLast(base + "/units/1/state").empty());
    std::this_thread::sleep_for(milliseconds(300));  // its subscription to commands

    const auto before = readUnitRegisters(simulator.where());
    for (const std::string unit : {"01", "abc", "4294967296", "0", "1 "}) {
        const std::string topic = base + "/units/" + unit + "/set";
        client.publish(topic, R"({"id": "odd", "register": 13, "value": 85})");
        const std::string answer = client.waitForLast(topic + "/result");
        ASSERT_FALSE(answer.empty()) << topic;
        const Json::Value result = jsonText(answer);
        EXPECT_EQ(result["id"].asString(), "odd") << topic;
        EXPECT_EQ(result["result"].asString(), "refused") << topic;
        EXPECT_NE(result["reason"].asString().find("is not a data ID"), std::string::npos)
            << topic << " -> " << answer;
    }
    // A NUL after the command: refused, not read up to the NUL.
    client.publish(base + "/units/1/set",
                   std::string(R"({"id": "nul", "register": 13, "value": 85})") + '\0' + "x");
    const std::string nul = client.waitForLast(base + "/units/1/set/result");
    ASSERT_FALSE(nul.empty());
    EXPECT_EQ(jsonText(nul)["result"].asString(), "refused") << nul;
    EXPECT_NE(jsonText(nul)["reason"].asString().find("NUL"), std::string::npos) << nul;
    EXPECT_EQ(readUnitRegisters(simulator.where())[12], before[12]);

    // A plain one still works, and answers on its own topic.
    client.publish(base + "/units/1/set", R"({"id": "plain", "register": 13, "value": 86})");
    std::string answer;
    EXPECT_TRUE(client.waitFor([&](const std::vector<ReceivedMessage>& messages) {
        for (const auto& message : messages) {
            if (message.topic == base + "/units/1/set/result") answer = message.payload;
        }
        return !answer.empty() && jsonText(answer)["id"].asString() == "plain";
    })) << answer;
    auto after = readUnitRegisters(simulator.where());
    EXPECT_EQ(after[12], 86);
    after[12] = before[12];
    EXPECT_EQ(after, before) << "only the plain command wrote";

    const ProgramResult run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.err.find(" as quorlax-equipment_room_7\n"), std::string::npos) << run.err;
    int entries = 0;
    for (const auto& message : client.messages()) {
        // The test's own odd commands and their answers aside.
        const bool command = message.topic.find("/set") != std::string::npos;
        EXPECT_TRUE(command || message.topic.find(' ') == std::string::npos) << message.topic;
        if (message.topic.rfind("homeassistant/", 0) == 0 && !message.payload.empty()) {
            ++entries;
            const Json::Value entry = jsonText(message.payload);
            EXPECT_EQ(entry["state_topic"].asString(), base + "/units/1/state");
            EXPECT_NE(entry["unique_id"].asString().find("equipment_room_7"), std::string::npos)
                << entry["unique_id"].asString();
        }
    }
    EXPECT_GT(entries, 0);
}

// A command nested deeper than the JSON reader goes is refused like any
// other bad command, whether it waits retained on the broker when the
// controller starts or arrives while it runs; polling goes on.
TEST(HostMqtt, ACommandNestedTooDeeplyIsRefusedAndPollingGoesOn)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    SimulatorProcess simulator({"--scenario", "static"});
    const std::string site =
        scratch.write("site.json", siteJson({{1, simulator.where(), {13}}}, broker.url()));
    const std::string deep = std::string(1001, '[') + std::string(1001, ']');
    TestSubscriber client(broker.port(), {kBase + "/units/1/#", kBase + "/status"});
    client.publish(unitTopic(1, "set"), deep, true);
    std::this_thread::sleep_for(milliseconds(300));  // the broker keeps it before the start

    auto host = startHost(site);
    const std::string atStart = client.waitForLast(unitTopic(1, "set/result"), seconds(30));
    if (atStart.empty()) {
        FAIL() << "no result for the retained command: " << stopHost(*host).err;
    }
    EXPECT_EQ(jsonText(atStart)["result"].asString(), "refused") << atStart;
    // Refused for being retained or for its nesting: either reason will do.
    EXPECT_FALSE(jsonText(atStart)["reason"].asString().empty()) << atStart;
    client.publish(unitTopic(1, "set"), "", true);  // taken off the broker

    const Json::Value live = command(client, 1, deep);
    EXPECT_EQ(live["result"].asString(), "refused") << live.toStyledString();
    EXPECT_NE(live["reason"].asString().find("1:1001: nested"), std::string::npos)
        << live.toStyledString();

    // Still polling: fresh states of the unit after both commands.
    client.clear();
    EXPECT_TRUE(client.waitFor([](const std::vector<ReceivedMessage>& messages) {
        int states = 0;
        for (const auto& message : messages) {
            states += message.topic == unitTopic(1, "state") ? 1 : 0;
        }
        return states >= 2;
    }, seconds(30)));
    const ProgramResult run = stopHost(*host);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
}

TEST(HostMqtt, OverTlsTheBrokerIsCheckedAgainstTheCertificateAuthority)
{
    ScratchDir scratch;
    const TestCertificates certificates = makeTestCertificates(scratch.path());
    SimulatorProcess simulator({"--scenario", "static"});
    const std::string tls = ", \"caFile\": \"" + certificates.caFile + "\"";
    {
        BrokerOptions options;
        options.certFile = certificates.serverCert;
        options.keyFile = certificates.serverKey;
        BrokerProcess broker(scratch.path(), options);
        const std::string site = scratch.write(
            "site.json", siteJson({{1, simulator.where(), {}}}, broker.url(), tls));
        SubscriberOptions subscriberTls;
        subscriberTls.caFile = certificates.caFile;
        TestSubscriber subscriber(broker.port(), {kBase + "/#"}, subscriberTls);
        auto host = startHost(site);
        const std::string state = subscriber.waitForLast(unitTopic(1, "state"));
        ASSERT_FALSE(state.empty());
        EXPECT_EQ(jsonText(state)["dataId"].asUInt(), 1u);
        const ProgramResult run = stopHost(*host);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_NE(run.err.find("mqtt: connected to mqtts://127.0.0.1:"), std::string::npos)
            << run.err;
    }
    // A broker whose certificate is made out to another name.
    BrokerOptions options;
    options.certFile = certificates.otherCert;
    options.keyFile = certificates.otherKey;
    BrokerProcess broker(scratch.path(), options);
    const std::string site =
        scratch.write("site.json", siteJson({{1, simulator.where(), {}}}, broker.url(), tls));
    auto host = startHost(site, {"--stats-json"});
    std::this_thread::sleep_for(seconds(4));
    const ProgramResult run = stopHost(*host);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.err.find("certificate verify failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("mqtt: connected to"), std::string::npos) << run.err;
    const Json::Value mqtt = lastMqttStatistics(run.out);
    EXPECT_FALSE(mqtt["connected"].asBool());
    EXPECT_EQ(mqtt["acknowledgements"].asInt(), 0);
    EXPECT_EQ(lastStatistics(run.out)["lines"][0]["units"][0]["completedCycles"].asInt() > 0, true)
        << "polling went on without the broker";
}

TEST(HostMqtt, AWrongPasswordIsAClearErrorFollowedByRetriesAndIsNeverShown)
{
    ScratchDir scratch;
    const TestCertificates certificates = makeTestCertificates(scratch.path());
    BrokerOptions options;
    options.certFile = certificates.serverCert;
    options.keyFile = certificates.serverKey;
    options.user = "room";
    options.password = "right-horse-battery";
    BrokerProcess broker(scratch.path(), options);
    SimulatorProcess simulator({"--scenario", "static"});
    scratch.write("secret.txt", "wrong-staple-guess\n");
    const std::string site = scratch.write(
        "site.json",
        siteJson({{1, simulator.where(), {}}}, broker.url(),
                 ", \"caFile\": \"" + certificates.caFile +
                     "\", \"user\": \"room\", \"passwordFile\": \"secret.txt\""));
    auto host = startHost(site, {"--verbose", "--trace"});
    std::this_thread::sleep_for(seconds(4));
    host->sendSignal(SIGUSR1);
    std::this_thread::sleep_for(milliseconds(300));
    const ProgramResult run = stopHost(*host);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::string brokerLog = broker.stop();
    EXPECT_GE(occurrences(brokerLog, "New connection from"), 2) << brokerLog;
    const std::string output = run.out + run.err;
    EXPECT_EQ(occurrences(output, "refused the connection"), 1) << output;
    EXPECT_NE(output.find("(user \"room\"; check the user name and the password"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("wrong-staple-guess"), std::string::npos);
    EXPECT_EQ(output.find("right-horse-battery"), std::string::npos);

    // The right password: connected.
    broker.start();
    scratch.write("secret.txt", "right-horse-battery\n");
    SubscriberOptions subscriberOptions;
    subscriberOptions.caFile = certificates.caFile;
    subscriberOptions.user = "room";
    subscriberOptions.password = "right-horse-battery";
    TestSubscriber subscriber(broker.port(), {kBase + "/status"}, subscriberOptions);
    host = startHost(site);
    EXPECT_TRUE(waitUntilLast(subscriber, kBase + "/status", "online"));
    const ProgramResult good = stopHost(*host);
    EXPECT_EQ((good.out + good.err).find("right-horse-battery"), std::string::npos);
}

// Home Assistant's discovery entries: the members it needs, topics that
// are published, unique IDs that stay across restarts; a unit removed
// from the site takes its entries with it.
TEST(HostMqtt, DiscoveryEntriesAreCompleteStableAndFollowTheSite)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    SimulatorProcess first({"--scenario", "static"});
    SimulatorProcess second({"--scenario", "static"});
    const std::string bothUnits = siteJson({{1, first.where(), {}}, {2, second.where(), {}}},
                                           broker.url(), ", \"homeAssistant\": true");
    const std::string site = scratch.write("site.json", bothUnits);

    const auto runOnce = [&] {
        auto host = startHost(site);
        TestSubscriber subscriber(broker.port(), {kBase + "/status"});
        EXPECT_TRUE(waitUntilLast(subscriber, kBase + "/status", "online"));
        std::this_thread::sleep_for(seconds(1));
        const auto entries = retainedOn(broker.port(), "homeassistant/#");
        const auto published = retainedOn(broker.port(), kBase + "/#");
        const ProgramResult run = stopHost(*host);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        return std::make_pair(entries, published);
    };

    const auto [entries, published] = runOnce();
    std::map<std::string, std::string> uniqueIds;  // topic -> unique ID
    std::set<std::string> devices;
    int binarySensors = 0;
    for (const auto& [topic, payload] : entries) {
        const Json::Value entry = jsonText(payload);
        for (const char* member : {"name", "unique_id", "state_topic", "value_template",
                                   "availability", "device"}) {
            EXPECT_TRUE(entry.isMember(member)) << topic << " lacks " << member;
        }
        EXPECT_EQ(published.count(entry["state_topic"].asString()), 1u)
            << entry["state_topic"].asString() << " is not published";
        ASSERT_EQ(entry["availability"].size(), 2u) << topic;
        for (const Json::Value& availability : entry["availability"]) {
            EXPECT_EQ(published.count(availability["topic"].asString()), 1u)
                << availability["topic"].asString() << " is not published";
        }
        EXPECT_FALSE(entry["device"]["identifiers"].empty()) << topic;
        devices.insert(entry["device"]["identifiers"][0].asString());
        binarySensors += topic.find("/binary_sensor/") != std::string::npos ? 1 : 0;
        uniqueIds[topic] = entry["unique_id"].asString();
    }
    EXPECT_EQ(devices.size(), 2u) << "one device per unit";
    EXPECT_GT(binarySensors, 0);
    std::set<std::string> distinct;
    for (const auto& [topic, id] : uniqueIds) distinct.insert(id);
    EXPECT_EQ(distinct.size(), uniqueIds.size()) << "unique IDs are unique";

    // Restarted: the same entries with the same unique IDs.
    const auto [again, publishedAgain] = runOnce();
    std::map<std::string, std::string> uniqueIdsAgain;
    for (const auto& [topic, payload] : again) {
        uniqueIdsAgain[topic] = jsonText(payload)["unique_id"].asString();
    }
    EXPECT_EQ(uniqueIdsAgain, uniqueIds);

    // Unit 2 leaves the site: its entries are taken off the broker.
    scratch.write("site.json", siteJson({{1, first.where(), {}}}, broker.url(),
                                        ", \"homeAssistant\": true"));
    const auto [left, publishedLeft] = runOnce();
    EXPECT_FALSE(left.empty());
    for (const auto& [topic, payload] : left) {
        EXPECT_EQ(jsonText(payload)["state_topic"].asString(), unitTopic(1, "state")) << topic;
    }
}

TEST(HostMqtt, MistakesInTheBrokerSectionEndTheStartWithTheirPlace)
{
    ScratchDir scratch;
    const struct {
        const char* extra;
        const char* message;
    } cases[] = {
        {", \"keepAlive\": 2", ":4: mqtt.keepAlive: must be a whole number from 5 to 65535"},
        {", \"password\": \"x\"", ":4: mqtt.password: a password is not written in the site file"},
        {", \"user\": \"u\", \"passwordEnv\": \"QUORLAX_TEST_UNSET_VARIABLE\"",
         ":4: mqtt.passwordEnv: the environment variable QUORLAX_TEST_UNSET_VARIABLE"},
    };
    for (const auto& each : cases) {
        const std::string site = scratch.write(
            "site.json", siteJson({{1, "127.0.0.1:1", {}}}, "mqtt://127.0.0.1:1", each.extra));
        const ProgramResult run = runProgram({kHostProgram, "--site", site}, seconds(30));
        EXPECT_EQ(run.exitStatus, 2) << each.extra << run.err;
        EXPECT_NE(run.err.find(site + each.message), std::string::npos) << run.err;
    }
    const std::string badUrl = scratch.write(
        "site.json", siteJson({{1, "127.0.0.1:1", {}}}, "http://127.0.0.1:1"));
    const ProgramResult run = runProgram({kHostProgram, "--site", badUrl}, seconds(30));
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_NE(run.err.find(":4: mqtt.url: "), std::string::npos) << run.err;
}

std::string machineName()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

TEST(HostMqtt, OneUnitRunPublishesUnderTheMachinesName)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    SimulatorProcess simulator({"--scenario", "demo", "--step-ms", "100"});
    const std::string base = "quorlax/" + machineName();
    TestSubscriber subscriber(broker.port(), {base + "/#"});
    auto host = std::make_unique<BackgroundProgram>(std::vector<std::string>{
        kHostProgram, "--tcp", simulator.where(), "--interval", "0.2", "--json", "--mqtt",
        broker.url(), "--history", scratch.file("history.sqlite"), "--stats-json"});
    ASSERT_FALSE(subscriber.waitForLast(base + "/units/1/state").empty());
    // Writes need a site file that lists registers: refused here.
    subscriber.publish(base + "/units/1/set", R"({"id": "w", "register": 13, "value": 85})");
    const Json::Value result = jsonText(subscriber.waitForLast(base + "/units/1/set/result"));
    EXPECT_EQ(result["result"].asString(), "refused");
    EXPECT_NE(readUnitRegisters(simulator.where())[12], 85);

    const ProgramResult run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto documents = linesStartingWith(run.out, "{");
    ASSERT_FALSE(documents.empty()) << run.out;
    const auto retained = retainedOn(broker.port(), base + "/#");
    EXPECT_EQ(retained.at(base + "/status"), "offline");
    expectSameDocument(jsonText(retained.at(base + "/units/1/state")), jsonText(documents.back()));
    // The statistics count what the broker took: every publication
    // acknowledged, and each one reached the subscriber (all but its own
    // command).
    const Json::Value mqtt = lastMqttStatistics(run.err);
    const auto published = static_cast<std::size_t>(mqtt["publications"].asInt());
    EXPECT_GT(published, 0u) << run.err;
    EXPECT_EQ(mqtt["acknowledgements"].asInt(), mqtt["publications"].asInt());
    EXPECT_EQ(mqtt["writesRefused"].asInt(), 1);
    EXPECT_EQ(mqtt["disconnections"].asInt(), 0);
    const auto fromProgram = [&](const std::vector<ReceivedMessage>& messages) {
        std::size_t count = 0;
        for (const auto& message : messages) {
            count += message.topic != base + "/units/1/set" ? 1 : 0;
        }
        return count;
    };
    EXPECT_TRUE(subscriber.waitFor([&](const std::vector<ReceivedMessage>& messages) {
        return fromProgram(messages) >= published;
    }));
    EXPECT_EQ(fromProgram(subscriber.messages()), published);
}

TEST(HostMqtt, CommandLineBrokerOnlyForOneUnitAndWithAStore)
{
    ScratchDir scratch;
    const std::string site = scratch.write(
        "site.json", siteJson({{1, "127.0.0.1:1", {}}}, "mqtt://127.0.0.1:1"));
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--site", site, "--mqtt", "mqtt://127.0.0.1:1"}, "--mqtt is for one unit"},
        {{"--mqtt", "mqtt://127.0.0.1:1"}, "--mqtt needs --history FILE"},
        {{"--mqtt", "ftp://127.0.0.1:1", "--history", scratch.file("h.sqlite")}, "--mqtt: "},
    };
    for (const auto& each : cases) {
        std::vector<std::string> arguments{kHostProgram};
        arguments.insert(arguments.end(), each.arguments.begin(), each.arguments.end());
        const ProgramResult run = runProgram(arguments, seconds(30));
        EXPECT_EQ(run.exitStatus, 2) << run.err;
        EXPECT_NE(run.err.find(each.message), std::string::npos) << run.err;
    }
}

struct DocumentedTopic {
    std::string topic;  // "<base>/units/<dataId>/state"
    bool retained = false;
    std::vector<Json::Value> examples;  // the example payloads that are whole JSON
};

// The README's table of topics.
std::vector<DocumentedTopic> readmeTopics()
{
    std::ifstream file(std::string(QUORLAX_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << file.rdbuf();
    std::vector<DocumentedTopic> topics;
    for (const std::string& line : linesStartingWith(text.str(), "| `<base>/")) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
        DocumentedTopic topic;
        topic.topic = cells.at(1).substr(cells[1].find('`') + 1);
        topic.topic = topic.topic.substr(0, topic.topic.find('`'));
        topic.retained = cells.at(2).find("yes") != std::string::npos;
        const std::string& examples = cells.at(4);
        for (auto open = examples.find('`'); open != std::string::npos;) {
            const auto close = examples.find('`', open + 1);
            Json::Value value;
            Json::Reader reader;
            if (reader.parse(examples.substr(open + 1, close - open - 1), value) &&
                value.isObject()) {
                topic.examples.push_back(value);
            }
            open = examples.find('`', close + 1);
        }
        topics.push_back(topic);
    }
    return topics;
}

// A topic as the README writes it: "<base>/units/<dataId>/...".
std::string documentedForm(const std::string& topic)
{
    const std::string generic = "<base>" + topic.substr(kBase.size());
    return std::regex_replace(generic, std::regex("/units/[0-9]+"), "/units/<dataId>");
}

// Which payloads count as the same kind: events by their "type", write
// results by whether they were refused.
std::string payloadKind(const Json::Value& payload)
{
    if (payload.isMember("type")) return payload["type"].asString();
    if (payload.isMember("result")) return payload["result"].isString() ? "refused" : "result";
    if (payload.isMember("register")) return payload.isMember("values") ? "several" : "one";
    return "";
}

TEST(HostMqtt, TheReadmeTopicTableIsWhatTheProgramPublishes)
{
    const auto documented = readmeTopics();
    ASSERT_EQ(documented.size(), 8u) << "the README's topic table";

    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    SimulatorProcess simulator({"--scenario", "demo", "--step-ms", "50"});
    const std::string site =
        scratch.write("site.json", siteJson({{1, simulator.where(), {13, 14}}}, broker.url()));
    TestSubscriber subscriber(broker.port(), {kBase + "/#"});
    auto host = startHost(site);
    ASSERT_TRUE(waitUntilLast(subscriber, kBase + "/status", "online"));
    std::this_thread::sleep_for(milliseconds(300));  // its subscription to commands
    TestSubscriber client(broker.port(), {kBase + "/units/+/set/result"});
    EXPECT_EQ(command(client, 1, R"({"id":"w-17","register":13,"value":170})")["result"], 1);
    EXPECT_EQ(command(client, 1, R"({"id":"w-18","register":13,"values":[170,1]})")["result"], 1);
    EXPECT_EQ(command(client, 1, R"({"id":"w-19","register":1,"value":1})")["result"],
              "refused");
    // The demo raises and clears alarms and reports changes.
    EXPECT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
        std::set<std::string> kinds;
        for (const auto& message : messages) {
            if (message.topic == unitTopic(1, "events")) {
                kinds.insert(jsonText(message.payload)["type"].asString());
            }
        }
        return kinds.size() == 3;
    }, seconds(60)));
    const ProgramResult run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    // Every topic published or taken is in the table, and every one in the
    // table is used; the retained ones are those the table says.
    std::map<std::string, std::map<std::string, Json::Value>> seen;  // topic -> kind -> payload
    for (const auto& message : subscriber.messages()) {
        Json::Value payload;
        Json::Reader reader;
        if (!reader.parse(message.payload, payload) || !payload.isObject()) {
            payload = Json::Value(Json::objectValue);
        }
        seen[documentedForm(message.topic)][payloadKind(payload)] = payload;
    }
    const auto retained = retainedOn(broker.port(), kBase + "/#");
    std::set<std::string> retainedTopics;
    for (const auto& [topic, payload] : retained) retainedTopics.insert(documentedForm(topic));
    std::set<std::string> documentedTopics, documentedRetained;
    for (const auto& topic : documented) {
        documentedTopics.insert(topic.topic);
        if (topic.retained) documentedRetained.insert(topic.topic);
    }
    std::set<std::string> seenTopics;
    for (const auto& [topic, kinds] : seen) seenTopics.insert(topic);
    EXPECT_EQ(seenTopics, documentedTopics);
    EXPECT_EQ(retainedTopics, documentedRetained);

    // Each example payload has the members of a real one of its kind.
    for (const auto& topic : documented) {
        for (const Json::Value& example : topic.examples) {
            const auto& kinds = seen[topic.topic];
            const auto real = kinds.find(payloadKind(example));
            ASSERT_NE(real, kinds.end()) << topic.topic << " " << example.toStyledString();
            EXPECT_EQ(example.getMemberNames(), real->second.getMemberNames()) << topic.topic;
        }
    }
}

}  // namespace
