// The Telegraf example (examples/site/telegraf-mqtt.conf) against what the
// program really publishes: its topic filters take the state topics and
// nothing else, its time key and text fields are members of a real state,
// its topic parsing names the levels that are there.

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "JsonText.h"
#include "TestSubscriber.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <mosquitto.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;

// "key = value" lines of one TOML table, by table name; values as written.
std::map<std::string, std::map<std::string, std::string>> tomlTables(const std::string& path)
{
    // Collects key/value lines per table header, with the header kept as written, brackets
    // included. Leading spaces are stripped, and blank and '#' lines are skipped. Keys before any
    // header go under the empty name. A repeated header merges into one map, later keys
    // overwriting earlier ones. A file that cannot be opened yields an empty map, so the test's
    // at() lookups throw.
    std::ifstream file(path);
    std::map<std::string, std::map<std::string, std::string>> tables;
    std::string table;
    for (std::string line; std::getline(file, line);) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] == '#') continue;
        line = line.substr(start);
        if (line[0] == '[') {
            table = line;
            continue;
        }
        // Only " = " with its spaces splits a line, so "a=b" is dropped; the value keeps
        // everything after it, trailing comments included.
        const auto equals = line.find(" = ");
        if (equals != std::string::npos) {
            tables[table][line.substr(0, equals)] = line.substr(equals + 3);
        }
    }
    return tables;
}

// The quoted texts of a TOML value: "a" or ["a", "b"].
std::vector<std::string> texts(const std::string& value)
{
    std::vector<std::string> found;
    // Pairs quotes in order. For ["a", "b"], open=1 and close=3 give "a", then open=6 and close=8
    // give "b", and the search from 9 ends the loop.
    for (auto open = value.find('"'); open != std::string::npos;) {
        const auto close = value.find('"', open + 1);
        found.push_back(value.substr(open + 1, close - open - 1));
        open = value.find('"', close + 1);
    }
    return found;
}

// Matching follows MQTT wildcard rules through libmosquitto. Its return code is ignored, so on
// error `result` stays false.
bool matches(const std::string& filter, const std::string& topic)
{
    bool result = false;
    mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &result);
    return result;
}

// Splits on '/'; "a/b/1/state" gives four levels. A trailing '/' adds no empty level, because
// getline stops at the end.
std::vector<std::string> levels(const std::string& topic)
{
    std::vector<std::string> parts;
    std::stringstream in(topic);
    for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
    return parts;
}

// Reads the example config, runs the real program for three cycles against a broker, and checks
// the config against the topics and state JSON it actually published.
TEST(TelegrafExample, ReadsTheStateTopicsAsTheProgramPublishesThem)
{
    const auto tables =
        tomlTables(std::string(QUORLAX_SOURCE_DIR) + "/examples/site/telegraf-mqtt.conf");
    // at() throws if the example lacks the table, which fails the test.
    const auto& consumer = tables.at("[[inputs.mqtt_consumer]]");
    const auto& parsing = tables.at("[[inputs.mqtt_consumer.topic_parsing]]");
    EXPECT_EQ(texts(consumer.at("data_format")), std::vector<std::string>{"json"});
    EXPECT_EQ(consumer.at("qos"), "1");

    // A one-unit run publishes under the default base topic quorlax/<name>.
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    SimulatorProcess simulator({"--scenario", "static"});
    // Subscribing before the run starts means no publication is missed; "quorlax/#" takes every
    // topic under the base.
    TestSubscriber subscriber(broker.port(), {"quorlax/#"});
    const ProgramResult run = runProgram(
        {kHostProgram, "--tcp", simulator.where(), "--interval", "0.1", "--cycles", "3",
         "--mqtt", broker.url(), "--history", scratch.file("history.sqlite")},
        seconds(60));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Waits up to the default 20 s for any topic ending in "/state"; the length check ensures a
    // level comes before that suffix.
    ASSERT_TRUE(subscriber.waitFor([](const std::vector<ReceivedMessage>& messages) {
        for (const auto& message : messages) {
            if (message.topic.size() > 6 &&
                message.topic.compare(message.topic.size() - 6, 6, "/state") == 0) {
                return true;
            }
        }
        return false;
    }));
    std::string stateTopic;
    Json::Value state;
    std::set<std::string> otherTopics;
    // When several state messages arrive, the last one is kept; every other topic is gathered so
    // the filters can be shown to exclude them.
    for (const auto& message : subscriber.messages()) {
        if (message.topic.size() > 6 &&
            message.topic.compare(message.topic.size() - 6, 6, "/state") == 0) {
            stateTopic = message.topic;
            state = jsonText(message.payload);
        } else {
            otherTopics.insert(message.topic);
        }
    }
    // Without other topics, the exclusion check below would pass vacuously.
    EXPECT_FALSE(otherTopics.empty());

    const auto filters = texts(consumer.at("topics"));
    ASSERT_FALSE(filters.empty());
    for (const std::string& filter : filters) {
        EXPECT_TRUE(matches(filter, stateTopic)) << filter << " " << stateTopic;
        for (const std::string& other : otherTopics) {
            EXPECT_FALSE(matches(filter, other)) << filter << " takes " << other;
        }
    }
    // at(0) throws if json_time_key has no quoted text.
    const std::string timeKey = texts(consumer.at("json_time_key")).at(0);
    ASSERT_TRUE(state[timeKey].isString()) << timeKey;
    for (const std::string& field : texts(consumer.at("json_string_fields"))) {
        EXPECT_TRUE(state[field].isString()) << field << " is not a text of the state";
    }

    // The topic parsing names the site and the data ID where they are.
    EXPECT_TRUE(matches(texts(parsing.at("topic")).at(0), stateTopic));
    // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even if it is cut short.
    char machine[256] = {};
    gethostname(machine, sizeof machine - 1);
    std::vector<std::string> expected;
    for (const std::string& part : levels(stateTopic)) {
        // On host "box", a topic "a/box/1/state" becomes "_", "site", "data_id", "_"; the tags
        // template must split into exactly these levels.
        expected.push_back(part == machine ? "site" : part == "1" ? "data_id" : "_");
    }
    EXPECT_EQ(levels(texts(parsing.at("tags")).at(0)), expected);
}

}  // namespace
