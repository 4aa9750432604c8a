// Every reading a site completes reaches the broker on its readings topic,
// in order, with its own completion time and a gap-free number, across a
// broker outage and a restart of the controller during it; the outbox's
// bound drops the oldest and says so. The real program, quorlax-sim
// processes as the units, a real mosquitto and quorlax-history to compare
// with.

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "JsonText.h"
#include "PublisherSupport.h"
#include "site/SqliteHandle.h"
#include "site/TimeText.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace std::chrono;

const std::string kReplayConfig = std::string(QUORLAX_SOURCE_DIR) + "/examples/mode1/config.json";
const std::string kReplayBase = "test/replay";
const std::string kHistoryTool = QUORLAX_HISTORY_PROGRAM;

std::string replayTopic(unsigned dataId, const std::string& leaf)
{
    return kReplayBase + "/units/" + std::to_string(dataId) + "/" + leaf;
}

// Units 1, 2, ... on a TCP line each, fast cycles, the history beside the
// site file.
std::string replaySite(const std::vector<std::string>& simulators, const std::string& brokerUrl,
                       const std::string& mqttExtra = "")
{
    std::string lines;
    for (std::size_t i = 0; i < simulators.size(); ++i) {
        const std::string& where = simulators[i];
        const std::string id = std::to_string(i + 1);
        lines += std::string(lines.empty() ? "" : ",\n") + "  {\"name\": \"line " + id +
                 "\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
                 where.substr(where.rfind(':') + 1) + "}, \"timeoutMs\": 100,\n" +
                 "   \"units\": [{\"dataId\": " + id + ", \"slave\": 1, \"config\": \"" +
                 kReplayConfig + "\"}]}";
    }
    return "{\n \"site\": \"replay\",\n \"interval\": 0.05,\n \"mqtt\": {\"url\": \"" + brokerUrl +
           "\", \"baseTopic\": \"" + kReplayBase + "\", \"reconnectMaxSeconds\": 1" + mqttExtra +
           "},\n \"lines\": [\n" + lines + "\n ]\n}\n";
}

std::unique_ptr<BackgroundProgram> startReplayHost(const std::string& sitePath)
{
    return std::make_unique<BackgroundProgram>(std::vector<std::string>{
        kHostProgram, "--site", sitePath, "--stats-json", "--stats-every", "0.3"});
}

bool isStatisticsLine(const std::string& line) { return line.rfind("{\"lines\":", 0) == 0; }

// Reads the program's output until its statistics say `done` twice in a
// row (the outlet has caught up); gives what was read.
std::string readUntilSettled(BackgroundProgram& host,
                             const std::function<bool(const Json::Value&)>& done,
                             seconds limit = seconds(60))
{
    std::string read;
    int settled = 0;
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline && settled < 2) {
        const std::string line = host.readLine(seconds(2));
        read += line.empty() ? "" : line + "\n";
        if (isStatisticsLine(line)) {
            settled = done(jsonText(line)) ? settled + 1 : 0;
        }
    }
    return read;
}

Json::Value lastMqttOf(const std::string& out)
{
    Json::Value last;
    for (const std::string& line : linesOf(out)) {
        if (isStatisticsLine(line)) last = jsonText(line)["mqtt"];
    }
    return last;
}

int occurrencesOf(const std::string& text, const std::string& part)
{
    int found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

ProgramResult stopReplayHost(BackgroundProgram& host)
{
    host.sendSignal(SIGTERM);
    return host.wait(seconds(30));
}

// The unit's readings as they arrived, each sequence number once (QoS 1
// may bring one twice: the copies must be the same).
std::vector<Json::Value> readingsArrived(const std::vector<ReceivedMessage>& messages,
                                         unsigned dataId)
{
    std::vector<Json::Value> readings;
    std::map<long, std::string> seen;
    for (const auto& message : messages) {
        if (message.topic != replayTopic(dataId, "readings")) continue;
        const Json::Value reading = jsonText(message.payload);
        const long sequence = static_cast<long>(reading["seq"].asInt64());
        const auto earlier = seen.find(sequence);
        if (earlier != seen.end()) {
            EXPECT_EQ(earlier->second, message.payload) << "seq " << sequence << " sent twice";
            continue;
        }
        seen[sequence] = message.payload;
        readings.push_back(reading);
    }
    return readings;
}

// The unit's rows as quorlax-history exports them (JSON lines).
std::vector<Json::Value> exportedRows(const std::string& store, unsigned dataId)
{
    const ProgramResult result = runProgram(
        {kHistoryTool, store, "export", "--data-id", std::to_string(dataId), "--format", "jsonl"},
        seconds(30));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::vector<Json::Value> rows;
    for (const std::string& line : linesOf(result.out)) {
        rows.push_back(jsonText(line));
    }
    return rows;
}

// A reading is its exported row: the same completion time and the same
// document, member for member, with "seq" and "dataId" besides.
void expectReadingIsRow(const Json::Value& reading, const Json::Value& row)
{
    EXPECT_EQ(reading["completedAt"].asString(), row["time"].asString());
    EXPECT_EQ(reading["dataId"], row["dataId"]);
    Json::Value rest = reading;
    rest.removeMember("seq");
    rest.removeMember("dataId");
    rest.removeMember("completedAt");
    EXPECT_EQ(rest, row["document"]) << reading["completedAt"].asString();
}

std::vector<long> sequencesOf(const std::vector<Json::Value>& readings)
{
    std::vector<long> sequences;
    for (const auto& reading : readings) sequences.push_back(static_cast<long>(reading["seq"].asInt64()));
    return sequences;
}

TEST(ReadingsReplay, EveryReadingArrivesInOrderWithItsTimeAcrossAnOutageAndARestart)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    TestSubscriber subscriber(broker.port(), {kReplayBase + "/units/+/readings",
                                              kReplayBase + "/units/+/state"},
                              {"lasting-readings-subscriber", "", "", ""});
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
    std::vector<std::string> wheres;
    for (int i = 0; i < 2; ++i) {
        simulators.push_back(std::make_unique<SimulatorProcess>(
            std::vector<std::string>{"--scenario", "demo", "--step-ms", "50"}));
        wheres.push_back(simulators.back()->where());
    }
    const std::string site = scratch.write("site.json", replaySite(wheres, broker.url()));

    auto host = startReplayHost(site);
    ASSERT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
        return readingsArrived(messages, 1).size() >= 10 && readingsArrived(messages, 2).size() >= 10;
    }));
    broker.stop();
    std::this_thread::sleep_for(seconds(2));
    const ProgramResult first = stopReplayHost(*host);
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_GT(lastMqttOf(first.out)["readingsWaiting"].asInt(), 0) << first.out;

    // Started again while the broker is away; readings wait in the history.
    host = startReplayHost(site);
    std::string second = readUntilSettled(*host, [](const Json::Value& statistics) {
        return statistics["mqtt"]["readingsWaiting"].asInt() > 100;
    });
    const auto brokerBack = system_clock::now();
    broker.start();
    std::this_thread::sleep_for(seconds(1));
    for (auto& simulator : simulators) {
        simulator->program().sendSignal(SIGTERM);
        simulator->program().wait();
    }
    second += readUntilSettled(*host, [](const Json::Value& statistics) {
        const Json::Value& mqtt = statistics["mqtt"];
        return !statistics["lines"][0]["units"][0]["online"].asBool() &&
               !statistics["lines"][1]["units"][0]["online"].asBool() &&
               mqtt["connected"].asBool() && mqtt["readingsWaiting"].asInt() == 0;
    });
    const ProgramResult rest = stopReplayHost(*host);
    ASSERT_EQ(rest.exitStatus, 0) << rest.err;
    second += rest.out;
    const Json::Value mqtt = lastMqttOf(second);
    EXPECT_EQ(mqtt["readingsWaiting"].asInt(), 0) << second;
    EXPECT_EQ(mqtt["readingsDropped"].asInt(), 0) << second;

    const std::string store = scratch.file("history.sqlite");
    for (unsigned dataId : {1u, 2u}) {
        const std::vector<Json::Value> rows = exportedRows(store, dataId);
        ASSERT_GT(rows.size(), 60u) << "readings were taken during the outage";
        ASSERT_TRUE(subscriber.waitFor([&](const std::vector<ReceivedMessage>& messages) {
            return readingsArrived(messages, dataId).size() >= rows.size();
        })) << dataId;
        const std::vector<Json::Value> readings = readingsArrived(subscriber.messages(), dataId);
        // Numbered 1, 2, 3, ... in the order of the history, every row once.
        EXPECT_EQ(sequencesOf(readings), range(1, static_cast<long>(rows.size()))) << dataId;
        ASSERT_EQ(readings.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            expectReadingIsRow(readings[i], rows[i]);
        }
    }

    // Live state does not wait behind the backlog: after the broker came
    // back, each unit's state arrived before the last reading taken while
    // it was away.
    const auto messages = subscriber.messages();
    for (unsigned dataId : {1u, 2u}) {
        std::optional<std::size_t> firstState, lastBacklog;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (messages[i].received < brokerBack) continue;
            if (messages[i].topic == replayTopic(dataId, "state") && !firstState) firstState = i;
            if (messages[i].topic == replayTopic(dataId, "readings") &&
                jsonText(messages[i].payload)["completedAt"].asString() < isoTimeText(brokerBack)) {
                lastBacklog = i;
            }
        }
        ASSERT_TRUE(firstState && lastBacklog) << dataId;
        EXPECT_LT(*firstState, *lastBacklog) << dataId;
    }
}

TEST(ReadingsReplay, BeyondItsBoundTheOutboxDropsTheOldestCountsAndSaysSoOnce)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    TestSubscriber subscriber(broker.port(), {kReplayBase + "/units/+/readings"},
                              {"bounded-readings-subscriber", "", "", ""});
    SimulatorProcess simulator({"--scenario", "static"});
    const std::string site = scratch.write(
        "site.json", replaySite({simulator.where()}, broker.url(), ", \"readingsLimit\": 30"));

    auto host = startReplayHost(site);
    ASSERT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
        return readingsArrived(messages, 1).size() >= 5;
    }));
    broker.stop();
    std::string out = readUntilSettled(*host, [](const Json::Value& statistics) {
        return statistics["mqtt"]["readingsDropped"].asInt() >= 40;
    });
    broker.start();
    simulator.program().sendSignal(SIGTERM);
    simulator.program().wait();
    out += readUntilSettled(*host, [](const Json::Value& statistics) {
        return !statistics["lines"][0]["units"][0]["online"].asBool() &&
               statistics["mqtt"]["connected"].asBool() &&
               statistics["mqtt"]["readingsWaiting"].asInt() == 0;
    });
    const ProgramResult run = stopReplayHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    out += run.out;
    const long dropped = lastMqttOf(out)["readingsDropped"].asInt64();
    EXPECT_GE(dropped, 40) << out;

    const std::vector<Json::Value> rows = exportedRows(scratch.file("history.sqlite"), 1);
    ASSERT_TRUE(subscriber.waitFor([&](const std::vector<ReceivedMessage>& messages) {
        const auto readings = readingsArrived(messages, 1);
        return !readings.empty() &&
               readings.back()["seq"].asInt64() == static_cast<Json::Int64>(rows.size());
    }));
    const std::vector<Json::Value> readings = readingsArrived(subscriber.messages(), 1);
    // Every row is either delivered or counted, and the numbers skip
    // exactly the dropped ones, which were the oldest waiting: one gap.
    const std::vector<long> sequences = sequencesOf(readings);
    std::string listed;
    for (long sequence : sequences) listed += std::to_string(sequence) + " ";
    // A reading in flight as the broker went away may have reached the
    // subscriber without its acknowledgement reaching the controller: sent
    // again, it waited among the oldest and may have been dropped and counted
    // too. Only one delivered before the gap can be both.
    std::size_t beforeGap = 0;
    while (beforeGap < sequences.size() &&
           sequences[beforeGap] == static_cast<long>(beforeGap) + 1) {
        ++beforeGap;
    }
    const long deliveredAndCounted =
        static_cast<long>(readings.size()) + dropped - static_cast<long>(rows.size());
    ASSERT_GE(deliveredAndCounted, 0) << "a row neither delivered nor counted: " << listed
                                      << "\n" << run.err;
    ASSERT_LE(deliveredAndCounted, static_cast<long>(beforeGap)) << listed << "\n" << run.err;
    int gaps = 0;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const long sequence = sequences[i];
        if (i > 0 && sequence != sequences[i - 1] + 1) ++gaps;
        expectReadingIsRow(readings[i], rows.at(static_cast<std::size_t>(sequence - 1)));
    }
    EXPECT_EQ(gaps, 1) << "only the oldest waiting readings were dropped: " << listed;
    EXPECT_EQ(occurrencesOf(run.err, "the oldest are dropped and counted"), 1) << run.err;
}

TEST(ReadingsReplay, ReadingsOlderThanTheAgeBoundAreDroppedCountedAndLeaveOneGap)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    TestSubscriber subscriber(broker.port(), {kReplayBase + "/units/+/readings"},
                              {"aged-readings-subscriber", "", "", ""});
    std::this_thread::sleep_for(milliseconds(300));
    broker.stop();
    SimulatorProcess simulator({"--scenario", "static"});
    const std::string site = scratch.write(
        "site.json", replaySite({simulator.where()}, broker.url(), ", \"readingsMaxAgeHours\": 1"));
    // A first run while the broker is away stores the unit's first records...
    {
        auto first = startReplayHost(site);
        readUntilSettled(*first, [](const Json::Value& statistics) {
            return statistics["mqtt"]["readingsWaiting"].asInt() >= 3;
        });
        ASSERT_EQ(stopReplayHost(*first).exitStatus, 0);
    }
    // ... and 40 of two hours before them are put in front, past the bound.
    const std::string store = scratch.file("history.sqlite");
    {
        SqliteHandle history(store);
        history.execute("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 40) "
                        "INSERT INTO records (data_id, completed_ms, record) "
                        "SELECT 1, r.first_ms - 7200000 - n * 1000, r.record FROM k, "
                        "(SELECT MIN(completed_ms) AS first_ms, record FROM records) r");
    }
    broker.start();
    auto host = startReplayHost(site);
    std::string out = readUntilSettled(*host, [](const Json::Value& statistics) {
        return statistics["mqtt"]["connected"].asBool() &&
               statistics["mqtt"]["readingsDropped"].asInt() == 40;
    });
    simulator.program().sendSignal(SIGTERM);
    simulator.program().wait();
    out += readUntilSettled(*host, [](const Json::Value& statistics) {
        return !statistics["lines"][0]["units"][0]["online"].asBool() &&
               statistics["mqtt"]["readingsWaiting"].asInt() == 0;
    });
    const ProgramResult run = stopReplayHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    out += run.out;
    EXPECT_EQ(lastMqttOf(out)["readingsDropped"].asInt(), 40) << out;
    EXPECT_EQ(occurrencesOf(run.err, "the oldest are dropped and counted"), 1) << run.err;

    // The 40 old ones are numbers 1 to 40, never sent; every other row is,
    // from 41 on, in the history's order.
    const std::vector<Json::Value> rows = exportedRows(store, 1);
    ASSERT_GT(rows.size(), 43u);
    ASSERT_TRUE(subscriber.waitFor([&](const std::vector<ReceivedMessage>& messages) {
        return readingsArrived(messages, 1).size() >= rows.size() - 40;
    })) << out;
    const std::vector<Json::Value> readings = readingsArrived(subscriber.messages(), 1);
    EXPECT_EQ(sequencesOf(readings), range(41, static_cast<long>(rows.size())));
    ASSERT_EQ(readings.size(), rows.size() - 40);
    for (std::size_t i = 0; i < readings.size(); ++i) {
        expectReadingIsRow(readings[i], rows[i + 40]);
    }
}

}  // namespace
