/*
 * Checks the Home Assistant discovery messages that discoveryMessages builds for one unit. Each
 * payload is parsed as JSON, and the tests check its state and availability topics under the
 * site's base topic, the shape of the discovery topic, the entry counts, units and device classes.
 * They also check that unique ids differ between entries, stay the same on every call and never
 * collide between units or between sites. The fixture is unit 3, "CRAC 3", with two bound alarms.
 */
#include "JsonText.h"
#include "mqtt/HomeAssistantDiscovery.h"

#include <gtest/gtest.h>
#include <set>

namespace {

// The space in the base topic must survive in state topics but must not appear in discovery
// topics, as checked at the find_first_of test.
const Topics kTopics{"quorlax/Room 2"};

std::vector<DiscoveryMessage> unitMessages()
{
    // Only the alarms listed here get binary sensors; an alarm missing from the list gets no
    // entry.
    return discoveryMessages("homeassistant", kTopics,
                             {3, "CRAC 3", {"整机故障", "电源故障"}});
}

TEST(Discovery, EveryEntryHasWhatHomeAssistantNeeds)
{
    const auto messages = unitMessages();
    int sensors = 0, binarySensors = 0;
    for (const auto& message : messages) {
        const Json::Value config = jsonText(message.payload);
        SCOPED_TRACE(message.topic);
        EXPECT_EQ(config["state_topic"].asString(), "quorlax/Room 2/units/3/state");
        EXPECT_FALSE(config["name"].asString().empty());
        EXPECT_FALSE(config["unique_id"].asString().empty());
        EXPECT_NE(config["value_template"].asString().find("value_json"), std::string::npos);
        // There are exactly two availability topics, the site's status and the unit's own, and
        // "all" requires both to be online.
        ASSERT_EQ(config["availability"].size(), 2u);
        EXPECT_EQ(config["availability"][0]["topic"].asString(), "quorlax/Room 2/status");
        EXPECT_EQ(config["availability"][1]["topic"].asString(),
                  "quorlax/Room 2/units/3/availability");
        EXPECT_EQ(config["availability_mode"].asString(), "all");
        EXPECT_EQ(config["device"]["identifiers"][0].asString(), "quorlax_quorlax_Room_2_3");
        EXPECT_EQ(config["device"]["name"].asString(), "CRAC 3");
        // <prefix>/<component>/<node>/<object>/config, with no character a
        // topic level of Home Assistant's may not hold.
        EXPECT_EQ(message.topic.find_first_of(" +#"), std::string::npos);
        // rfind with position 0 returns 0 only when the topic starts with the prefix, which makes
        // it a starts-with test.
        if (message.topic.rfind("homeassistant/sensor/", 0) == 0) {
            ++sensors;
            // A sensor reads the field of the state JSON whose key is its own entry name.
            EXPECT_EQ(config["value_template"].asString(),
                      "{{ value_json['" + config["name"].asString() + "'] }}");
        } else {
            // Any entry that is not a sensor must be a binary_sensor; the ASSERT ends the test on
            // any other component.
            ASSERT_EQ(message.topic.rfind("homeassistant/binary_sensor/", 0), 0u);
            ++binarySensors;
            EXPECT_EQ(config["device_class"].asString(), "problem");
        }
    }
    // There are 17 sensors and one binary sensor for each of the two bound alarms.
    EXPECT_EQ(sensors, 17);
    EXPECT_EQ(binarySensors, 2);
}

TEST(Discovery, UnitsAndDeviceClassesOfTheSignals)
{
    std::map<std::string, Json::Value> byName;
    for (const auto& message : unitMessages()) {
        const Json::Value config = jsonText(message.payload);
        // Entries are keyed by name, so two entries with the same name would leave only the last
        // one.
        byName[config["name"].asString()] = config;
    }
    struct Case {
        const char* name;
        const char* unit;
        const char* deviceClass;
    };
    const Case cases[] = {
        {"回风温度", "°C", "temperature"},
        {"送风温度", "°C", "temperature"},
        {"设定温度", "°C", "temperature"},
        {"回风湿度", "%", "humidity"},
        {"送风湿度", "%", "humidity"},
        {"压缩机运行时间", "h", "duration"},
        {"电加热运行时间", "h", "duration"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(byName.count(c.name), 1u) << c.name;
        EXPECT_EQ(byName[c.name]["unit_of_measurement"].asString(), c.unit) << c.name;
        EXPECT_EQ(byName[c.name]["device_class"].asString(), c.deviceClass) << c.name;
    }
    // An alarm entry reads its flag from AlertArray in the state and turns a true value into ON
    // and a false one into OFF.
    EXPECT_EQ(byName["整机故障"]["value_template"].asString(),
              "{{ 'ON' if value_json['AlertArray']['整机故障'] else 'OFF' }}");
    EXPECT_EQ(byName.count("过滤器堵塞"), 0u) << "an unbound alarm has no entry";
}

TEST(Discovery, UniqueIdsAreUniqueAndTheSameEachTime)
{
    // One set gathers the ids of both units, so any repeat within or across units fails the
    // insert.
    std::set<std::string> ids;
    const auto first = unitMessages();
    const auto second = unitMessages();
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        const std::string id = jsonText(first[i].payload)["unique_id"].asString();
        EXPECT_TRUE(ids.insert(id).second) << id;
        // Matching by index requires both calls to produce the entries in the same order with the
        // same ids.
        EXPECT_EQ(jsonText(second[i].payload)["unique_id"].asString(), id);
    }
    // Unit 4 has no bound alarms, so only its sensor ids are checked against unit 3's.
    const auto otherUnit = discoveryMessages("homeassistant", kTopics, {4, "CRAC 4", {}});
    for (const auto& message : otherUnit) {
        EXPECT_TRUE(ids.insert(jsonText(message.payload)["unique_id"].asString()).second);
    }
}

// Two sites on one broker publish under their own base topics: none of
// the entries of one may take the place of the other's.
TEST(Discovery, TwoSitesOnOneBrokerShareNoEntryAndNoUniqueId)
{
    // The same unit is published under two base topics that differ only in their last level.
    const DiscoveredUnit unit{3, "CRAC 3", {"整机故障"}};
    const auto west = discoveryMessages("homeassistant", Topics{"quorlax/west"}, unit);
    const auto east = discoveryMessages("homeassistant", Topics{"quorlax/east"}, unit);
    ASSERT_EQ(west.size(), east.size());
    std::set<std::string> westTopics, westIds, westDevices;
    for (const auto& message : west) {
        const Json::Value config = jsonText(message.payload);
        westTopics.insert(message.topic);
        westIds.insert(config["unique_id"].asString());
        // unique_id and object_id share one set, so an east object_id equal to a west unique_id
        // also counts as a clash.
        westIds.insert(config["object_id"].asString());
        westDevices.insert(config["device"]["identifiers"][0].asString());
    }
    for (const auto& message : east) {
        const Json::Value config = jsonText(message.payload);
        EXPECT_EQ(westTopics.count(message.topic), 0u) << message.topic;
        EXPECT_EQ(westIds.count(config["unique_id"].asString()), 0u) << message.topic;
        EXPECT_EQ(westIds.count(config["object_id"].asString()), 0u) << message.topic;
        EXPECT_EQ(westDevices.count(config["device"]["identifiers"][0].asString()), 0u)
            << message.topic;
    }
}

}  // namespace
