#pragma once
// The units of a running site as JSON, from their snapshots only:
//   GET /api/units                 {"site":..,"units":[{"dataId","name","online",
//                                   "completedAt" (null before the first cycle),
//                                   "fromHistory"}], and with MQTT "mqtt":
//                                   {"connected","outboxDepth","readingsWaiting",
//                                   "readingsOldestSeconds","readingsDropped"}}
//   GET /api/units/<dataId>        the unit's document with "dataId",
//                                  "completedAt" and "online" (as published
//                                  over MQTT, plus "online")
//   GET /api/units/<dataId>/alarms {"dataId":..,"alarms":[{"id","name","since"}]}
//   GET /api/alarms                {"site":..,"alarms":[{"dataId","unit","id","name",
//                                   "since"}]}: every unit's active alarms

#include "http/HttpExchange.h"
#include "http/MqttBacklog.h"
#include "site/UnitSnapshot.h"

#include <optional>
#include <string>
#include <vector>

HttpResponse unitList(const std::string& siteName, const std::vector<UnitSnapshotPtr>& units,
                      const std::optional<MqttBacklog>& mqtt = std::nullopt);
HttpResponse unitState(const UnitSnapshot& unit);
HttpResponse unitAlarms(const UnitSnapshot& unit);
HttpResponse siteAlarms(const std::string& siteName, const std::vector<UnitSnapshotPtr>& units);
