/*
 * Turns unit snapshots into the JSON bodies of the unit and alarm endpoints. Each builder fills a
 * Json::Value and serializes it with jsonText, except unitAlarms, which returns alarmsPayload's
 * text unchanged. siteAlarms parses that same text again for each unit, so both alarm lists carry
 * the same entries. No builder sets a content type, so each response keeps HttpResponse's default.
 */
#include "http/UnitsApi.h"

#include "site/JsonText.h"
#include "site/TimeText.h"
#include "site/UnitPayloads.h"

#include <json/value.h>

namespace {

HttpResponse jsonResponse(const Json::Value& body)
{
    HttpResponse response;
    response.body = jsonText(body);
    return response;
}

// Gives JSON null until the unit has data, otherwise the ISO time text.
Json::Value completedAt(const UnitSnapshot& unit)
{
    return unit.hasData() ? Json::Value(isoTimeText(unit.completedAt)) : Json::Value();
}

}  // namespace

HttpResponse unitList(const std::string& siteName, const std::vector<UnitSnapshotPtr>& units,
                      const std::optional<MqttBacklog>& mqtt)
{
    Json::Value body(Json::objectValue);
    body["site"] = siteName;
    // With no units the list is an empty array, not a missing member.
    Json::Value& list = body["units"] = Json::Value(Json::arrayValue);
    for (const UnitSnapshotPtr& unit : units) {
        Json::Value entry(Json::objectValue);
        entry["dataId"] = unit->dataId;
        entry["name"] = unit->unitName;
        entry["online"] = unit->online;
        entry["completedAt"] = completedAt(*unit);
        entry["fromHistory"] = unit->fromHistory;
        list.append(entry);
    }
    if (mqtt) {
        Json::Value& broker = body["mqtt"] = Json::Value(Json::objectValue);
        broker["connected"] = mqtt->connected;
        // The counts are stored as Json::Int64 values.
        broker["outboxDepth"] = Json::Int64(mqtt->outboxDepth);
        broker["readingsWaiting"] = Json::Int64(mqtt->readingsWaiting);
        broker["readingsOldestSeconds"] = mqtt->readingsOldestSeconds;
        broker["readingsDropped"] = Json::Int64(mqtt->readingsDropped);
    }
    return jsonResponse(body);
}

HttpResponse unitState(const UnitSnapshot& unit)
{
    Json::Value state(Json::objectValue);
    // A unit with data but an empty document falls to the minimal object. In both branches
    // "online" and "fromHistory" are set afterwards, replacing any members with those names in the
    // payload.
    if (unit.hasData() && !unit.document.empty()) {
        state = parseJsonText(
            statePayload(unit.dataId, unit.document, unit.completedAt, unit.fromHistory));
    } else {
        state["dataId"] = unit.dataId;
        state["completedAt"] = Json::Value();
    }
    state["online"] = unit.online;
    state["fromHistory"] = unit.fromHistory;
    return jsonResponse(state);
}

HttpResponse unitAlarms(const UnitSnapshot& unit)
{
    HttpResponse response;
    response.body = alarmsPayload(unit.dataId, unit.alarms);
    return response;
}

HttpResponse siteAlarms(const std::string& siteName, const std::vector<UnitSnapshotPtr>& units)
{
    Json::Value body(Json::objectValue);
    body["site"] = siteName;
    Json::Value& list = body["alarms"] = Json::Value(Json::arrayValue);
    for (const UnitSnapshotPtr& unit : units) {
        // The same entries as the unit's own list, with the unit named.
        const Json::Value own = parseJsonText(alarmsPayload(unit->dataId, unit->alarms));
        // Each entry is copied by value, so adding "dataId" and "unit" leaves own unchanged.
        for (Json::Value entry : own["alarms"]) {
            entry["dataId"] = unit->dataId;
            entry["unit"] = unit->unitName;
            list.append(entry);
        }
    }
    return jsonResponse(body);
}
