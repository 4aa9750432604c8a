/*
 * Builds Home Assistant MQTT discovery messages for one unit: a sensor config per kNumericSignals
 * entry, and a binary_sensor config per unitAlarmList alarm that the unit lists as bound. Every
 * config gets the same base from commonConfig: the unit's state topic, an availability list of two
 * topics and a device keyed by the node ID. Home Assistant therefore groups all of a unit's
 * entities under one device. The ASCII object names form topics and IDs, while the state's member
 * keys appear only as display names and inside value templates.
 */
#include "mqtt/HomeAssistantDiscovery.h"

#include "site/UnitAlarmList.h"
#include "site/UnitPayloads.h"

#include <json/value.h>

namespace {

struct NumericSignal {
    const char* key;     // member of the state
    const char* object;  // ASCII name for topics and IDs
    const char* unit;    // nullptr: none
    const char* deviceClass;
    const char* stateClass;
};

// Table order is message order. A null unit or device class is left out of the config. The
// running-time counters use total_increasing because they only grow.
constexpr NumericSignal kNumericSignals[] = {
    {"设定温度", "set_temperature", "°C", "temperature", "measurement"},
    {"设定湿度", "set_humidity", "%", "humidity", "measurement"},
    {"温度精度设定", "temperature_precision", "°C", nullptr, "measurement"},
    {"湿度精度设定", "humidity_precision", "%", nullptr, "measurement"},
    {"回风温度波动报警上限", "return_temp_fluct_upper", nullptr, nullptr, "measurement"},
    {"回风温度波动报警下限", "return_temp_fluct_lower", nullptr, nullptr, "measurement"},
    {"回风湿度波动报警上限", "return_humi_fluct_upper", nullptr, nullptr, "measurement"},
    {"回风湿度波动报警下限", "return_humi_fluct_lower", nullptr, nullptr, "measurement"},
    {"回风温度", "return_air_temp", "°C", "temperature", "measurement"},
    {"回风湿度", "return_air_humidity", "%", "humidity", "measurement"},
    {"送风温度", "supply_air_temp", "°C", "temperature", "measurement"},
    {"送风湿度", "supply_air_humidity", "%", "humidity", "measurement"},
    {"通讯心跳", "comm_heartbeat", nullptr, nullptr, "measurement"},
    {"内风机运行时间", "indoor_fan_runtime", "h", "duration", "total_increasing"},
    {"压缩机运行时间", "compressor_runtime", "h", "duration", "total_increasing"},
    {"加湿器运行时间", "humidifier_runtime", "h", "duration", "total_increasing"},
    {"电加热运行时间", "heater_runtime", "h", "duration", "total_increasing"},
};


// unique_id and object_id are both node + "_" + object, so each signal keeps the same ID for one
// base topic and data ID. The display name is the state member's key.
Json::Value commonConfig(const Topics& topics, const DiscoveredUnit& unit, const std::string& node,
                         const std::string& object, const char* key)
{
    Json::Value config(Json::objectValue);
    config["name"] = key;
    config["unique_id"] = node + "_" + object;
    config["object_id"] = node + "_" + object;
    config["state_topic"] = topics.state(unit.dataId);
    Json::Value availability(Json::arrayValue);
    Json::Value site(Json::objectValue);
    site["topic"] = topics.status();
    Json::Value own(Json::objectValue);
    own["topic"] = topics.availability(unit.dataId);
    availability.append(site);
    availability.append(own);
    config["availability"] = availability;
    // With "all", Home Assistant marks the entity available only when both the site's status topic
    // and the unit's own availability topic report available.
    config["availability_mode"] = "all";
    Json::Value device(Json::objectValue);
    // Appending to the null member turns it into a one-element array.
    device["identifiers"].append(node);
    device["name"] = unit.name;
    device["model"] = "precision air-conditioning unit";
    config["device"] = device;
    return config;
}

}  // namespace

std::vector<DiscoveryMessage> discoveryMessages(const std::string& prefix, const Topics& topics,
                                                const DiscoveredUnit& unit)
{
    // Topic levels and IDs in Home Assistant hold only [A-Za-z0-9_-]; the
    // base topic keeps two sites on one broker apart.
    const std::string node =
        "quorlax_" + safeSegment(topics.base) + "_" + std::to_string(unit.dataId);
    std::vector<DiscoveryMessage> messages;
    for (const auto& signal : kNumericSignals) {
        Json::Value config = commonConfig(topics, unit, node, signal.object, signal.key);
        // The sensor's value is the member of the state JSON named by the signal's key.
        config["value_template"] = std::string("{{ value_json['") + signal.key + "'] }}";
        if (signal.unit) config["unit_of_measurement"] = signal.unit;
        if (signal.deviceClass) config["device_class"] = signal.deviceClass;
        config["state_class"] = signal.stateClass;
        messages.push_back({prefix + "/sensor/" + node + "/" + signal.object + "/config",
                            jsonText(config)});
    }
    // Alarm order follows unitAlarmList, not the unit's list. Names in boundAlarms that are not in
    // the list produce no message.
    for (const UnitAlarmEntry& alarm : unitAlarmList()) {
        bool bound = false;
        for (const auto& name : unit.boundAlarms) {
            bound = bound || name == alarm.key;
        }
        if (!bound) {
            continue;
        }
        Json::Value config = commonConfig(topics, unit, node, alarm.object, alarm.key);
        // Yields ON when the alarm's member under AlertArray in the state is truthy, and OFF
        // otherwise.
        config["value_template"] =
            std::string("{{ 'ON' if value_json['AlertArray']['") + alarm.key + "'] else 'OFF' }}";
        config["device_class"] = "problem";
        messages.push_back({prefix + "/binary_sensor/" + node + "/" + alarm.object + "/config",
                            jsonText(config)});
    }
    return messages;
}
