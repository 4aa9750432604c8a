/*
 * Builds the JSON texts a unit's outlets send. Every text goes through jsonText, which produces
 * compact UTF-8. statePayload and readingPayload parse the device's document, add identifying
 * members and re-serialise it. The alarm and change-report bodies come from alarmEvent and
 * changeReportEvent and are numbered by eventPayload, which siteEventPayload picks by event kind.
 */
#include "site/UnitPayloads.h"

#include "site/TimeText.h"

#include <json/reader.h>
#include <json/writer.h>
#include <memory>
#include <stdexcept>

std::string jsonText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

namespace {

Json::Value documentObject(const std::string& documentText)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value document;
    std::string problem;
    // Text that fails to parse and valid JSON that is not an object, such as an array or a number,
    // both throw.
    if (!reader->parse(documentText.data(), documentText.data() + documentText.size(), &document,
                       &problem) ||
        !document.isObject()) {
        throw std::invalid_argument("the unit's document is not a JSON object");
    }
    return document;
}

}  // namespace

std::string statePayload(unsigned dataId, const std::string& documentText,
                         std::chrono::system_clock::time_point completedAt, bool fromHistory)
{
    Json::Value document = documentObject(documentText);
    // These members overwrite any of the same name already in the document.
    document["dataId"] = dataId;
    document["completedAt"] = isoTimeText(completedAt);
    // The member is absent, not false, for a live reply.
    if (fromHistory) {
        document["fromHistory"] = true;
    }
    return jsonText(document);
}

std::string alarmsPayload(unsigned dataId, const std::vector<ActiveAlarm>& alarms)
{
    Json::Value payload(Json::objectValue);
    payload["dataId"] = dataId;
    Json::Value& list = payload["alarms"] = Json::Value(Json::arrayValue);
    for (const auto& alarm : alarms) {
        Json::Value entry(Json::objectValue);
        entry["id"] = alarm.id;
        entry["name"] = alarm.name;
        entry["since"] = isoTimeText(alarm.since);
        // value and limit appear together only for a limit alarm; value may still be an empty
        // text.
        if (!alarm.limit.empty()) {
            entry["value"] = alarm.value;
            entry["limit"] = alarm.limit;
        }
        list.append(entry);
    }
    return jsonText(payload);
}

Json::Value alarmEvent(bool raised, const std::string& alarmId, const std::string& name,
                       std::chrono::system_clock::time_point time)
{
    Json::Value event(Json::objectValue);
    event["type"] = raised ? "alarmRaised" : "alarmCleared";
    event["time"] = isoTimeText(time);
    event["alarmId"] = alarmId;
    event["name"] = name;
    return event;
}

Json::Value changeReportEvent(const std::string& signalId, double value,
                              std::chrono::system_clock::time_point time)
{
    Json::Value event(Json::objectValue);
    event["type"] = "changeReport";
    event["time"] = isoTimeText(time);
    event["signalId"] = signalId;
    event["value"] = value;
    return event;
}

std::string eventPayload(std::int64_t sequence, unsigned dataId, const Json::Value& event)
{
    // Works on a copy, so the caller's event is unchanged; seq and dataId overwrite any members of
    // the same name.
    Json::Value payload = event;
    // The cast selects jsoncpp's 64-bit integer constructor for the sequence.
    payload["seq"] = static_cast<Json::Int64>(sequence);
    payload["dataId"] = dataId;
    return jsonText(payload);
}

std::optional<std::string> siteEventPayload(const SiteEvent& event)
{
    switch (event.kind) {
    case SiteEventKind::AlarmRaised:
    case SiteEventKind::AlarmCleared:
        return eventPayload(event.sequence, event.dataId,
                            alarmEvent(event.kind == SiteEventKind::AlarmRaised, event.alarmId,
                                       event.alarmName, event.time));
    case SiteEventKind::ChangeReport:
        return eventPayload(event.sequence, event.dataId,
                            changeReportEvent(event.signalId, event.value, event.time));
    // Any kind other than the three above yields no payload.
    default:
        return std::nullopt;
    }
}

std::string readingPayload(std::int64_t sequence, unsigned dataId, const std::string& documentText,
                           std::chrono::system_clock::time_point completedAt)
{
    // The same parse as statePayload, and the same exception on text that is not an object; here
    // no fromHistory member is added.
    Json::Value document = documentObject(documentText);
    document["seq"] = static_cast<Json::Int64>(sequence);
    document["dataId"] = dataId;
    document["completedAt"] = isoTimeText(completedAt);
    return jsonText(document);
}
