#pragma once
// Home Assistant's MQTT discovery: one device per unit, a sensor per numeric
// signal of the unit's state and a problem binary sensor per bound unit
// alarm, all reading the retained state and availability topics.

#include "mqtt/Topics.h"

#include <string>
#include <vector>

struct DiscoveredUnit {
    unsigned dataId = 0;
    std::string name;
    // Names of the unit alarms bound to an ID, as in the document.
    std::vector<std::string> boundAlarms;
};

struct DiscoveryMessage {
    std::string topic;    // <prefix>/<component>/<node>/<object>/config
    std::string payload;  // JSON; empty clears the entry
};

// `prefix` is Home Assistant's discovery prefix ("homeassistant"). Unique IDs
// are made from the base topic, the data ID and the signal, so they stay the
// same across restarts.
std::vector<DiscoveryMessage> discoveryMessages(const std::string& prefix, const Topics& topics,
                                                const DiscoveredUnit& unit);
