#pragma once
// The JSON texts of a unit for its outlets (MQTT publishes them, the web
// outlet serves them): its state, its active alarms and its events. Text
// is UTF-8 (never \u escapes), compact, one object each.

#include "site/SiteEvent.h"
#include "site/UnitSnapshot.h"

#include <chrono>
#include <cstdint>
#include <json/value.h>
#include <optional>
#include <string>
#include <vector>

// Compact UTF-8 JSON text of `value`.
std::string jsonText(const Json::Value& value);

// The unit's document (code 801's text) with "dataId" and "completedAt"
// added, and "fromHistory": true when it is a record restored from the
// history rather than a live reply. Throws std::invalid_argument when the
// text is not a JSON object.
std::string statePayload(unsigned dataId, const std::string& documentText,
                         std::chrono::system_clock::time_point completedAt,
                         bool fromHistory = false);

// {"dataId":1,"alarms":[{"id":...,"name":...,"since":...}]}; a limit alarm
// also has "value" (when raised) and "limit", as texts.
std::string alarmsPayload(unsigned dataId, const std::vector<ActiveAlarm>& alarms);

// The body of an event, before it is numbered.
Json::Value alarmEvent(bool raised, const std::string& alarmId, const std::string& name,
                       std::chrono::system_clock::time_point time);
Json::Value changeReportEvent(const std::string& signalId, double value,
                              std::chrono::system_clock::time_point time);

// An event with its unit's sequence number: {"seq":7,"dataId":1,...}.
std::string eventPayload(std::int64_t sequence, unsigned dataId, const Json::Value& event);

// The payload of a site's event as every outlet sends it (MQTT's events
// topic, webhooks): an alarm raised or cleared, or a change report, with
// its number. Nothing for the other kinds.
std::optional<std::string> siteEventPayload(const SiteEvent& event);

// A stored reading as the readings topic carries it: the document of the
// record with its unit's reading sequence number, "dataId" and its own
// "completedAt". Throws std::invalid_argument as statePayload does.
std::string readingPayload(std::int64_t sequence, unsigned dataId, const std::string& documentText,
                           std::chrono::system_clock::time_point completedAt);
