#pragma once
// The MQTT outlet's counts beside the site's statistics: a line of the
// table, or a member of the --stats-json object.

#include "mqtt/MqttPublisher.h"

#include <json/value.h>
#include <string>

// "  mqtt                   connected, publications 12, acknowledgements 12, ..."
std::string mqttStatisticsLine(const MqttStatistics& statistics);
Json::Value mqttStatisticsJson(const MqttStatistics& statistics);
