/*
 * Builds the JSON texts the publisher sends. State documents and alarm lists become payloads
 * directly, while alarmEvent and changeReportEvent build objects that eventPayload completes with
 * seq and dataId. Times go through isoTime as UTC with milliseconds, and texts go through jsonText
 * as compact JSON.
 */
#include "mqtt/Payloads.h"

#include <ctime>
#include <json/reader.h>
#include <json/writer.h>
#include <memory>
#include <stdexcept>

std::string isoTime(std::chrono::system_clock::time_point time)
{
    const auto sinceEpoch = time.time_since_epoch();
    // floor rounds toward earlier time, so the millisecond part is never negative. 1234 ms since
    // the epoch gives 1 s and 234 ms, ending in ".234Z"; -500 ms gives -1 s and 500 ms, ending in
    // ".500Z".
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds);
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm calendar{};
    gmtime_r(&whole, &calendar);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &calendar);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis.count()));
    return std::string(text, length) + fraction;
}

std::string jsonText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

std::string statePayload(unsigned dataId, const std::string& documentText,
                         std::chrono::system_clock::time_point completedAt)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value document;
    std::string problem;
    // Unparsable text and valid JSON that is not an object are both refused. An object keeps its
    // members, with dataId and completedAt written over any it already has.
    if (!reader->parse(documentText.data(), documentText.data() + documentText.size(), &document,
                       &problem) ||
        !document.isObject()) {
        throw std::invalid_argument("the unit's document is not a JSON object");
    }
    document["dataId"] = dataId;
    document["completedAt"] = isoTime(completedAt);
    return jsonText(document);
}

std::string alarmsPayload(unsigned dataId, const std::vector<ActiveAlarm>& alarms)
{
    Json::Value payload(Json::objectValue);
    payload["dataId"] = dataId;
    // Creating the array explicitly makes an empty alarm list appear as [] instead of null.
    Json::Value& list = payload["alarms"] = Json::Value(Json::arrayValue);
    for (const auto& alarm : alarms) {
        Json::Value entry(Json::objectValue);
        entry["id"] = alarm.id;
        entry["name"] = alarm.name;
        entry["since"] = isoTime(alarm.since);
        list.append(entry);
    }
    return jsonText(payload);
}

Json::Value alarmEvent(bool raised, const std::string& alarmId, const std::string& name,
                       std::chrono::system_clock::time_point time)
{
    Json::Value event(Json::objectValue);
    event["type"] = raised ? "alarmRaised" : "alarmCleared";
    event["time"] = isoTime(time);
    event["alarmId"] = alarmId;
    event["name"] = name;
    return event;
}

Json::Value changeReportEvent(const std::string& signalId, double value,
                              std::chrono::system_clock::time_point time)
{
    Json::Value event(Json::objectValue);
    event["type"] = "changeReport";
    event["time"] = isoTime(time);
    event["signalId"] = signalId;
    event["value"] = value;
    return event;
}

std::string eventPayload(std::int64_t sequence, unsigned dataId, const Json::Value& event)
{
    // Works on a copy, so the caller's event stays without seq and dataId.
    Json::Value payload = event;
    payload["seq"] = static_cast<Json::Int64>(sequence);
    payload["dataId"] = dataId;
    return jsonText(payload);
}
