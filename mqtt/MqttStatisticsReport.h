#pragma once
// The MQTT outlet's counts beside the site's statistics: a line of the
// table, or a member of the --stats-json object.

#include "mqtt/MqttPublisher.h"

#include <chrono>
#include <json/value.h>
#include <string>

// "  mqtt                   connected, publications 12, acknowledgements 12, ..."
std::string mqttStatisticsLine(const MqttStatistics& statistics);
Json::Value mqttStatisticsJson(const MqttStatistics& statistics);

// How long the oldest reading waiting for the broker has waited since it
// completed, in seconds; 0 when none waits.
double readingsOldestSeconds(const MqttStatistics& statistics,
                             std::chrono::system_clock::time_point now =
                                 std::chrono::system_clock::now());
