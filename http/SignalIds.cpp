/*
 * Maps each analog member of a unit's document to its signal ID by the unit's mode: mode 1 takes
 * the first of each analog binding the signal-definition reader gives, mode 5 the threshold
 * tables, any other mode nothing.
 */
#include "http/SignalIds.h"

#include "config/SignalDefinition.h"

namespace {

// Entries that are not objects or lack a string SignalName or ID are skipped; when two share a
// SignalName, the one read last wins.
std::map<std::string, std::string> fromThresholdTables(const Json::Value& config)
{
    std::map<std::string, std::string> ids;
    const Json::Value& tables = config["thresholdSetting"];
    if (!tables.isObject()) {
        return ids;
    }
    for (const std::string& key : tables.getMemberNames()) {
        const Json::Value& entry = tables[key];
        if (entry.isObject() && entry["SignalName"].isString() && entry["ID"].isString()) {
            ids[entry["SignalName"].asString()] = entry["ID"].asString();
        }
    }
    return ids;
}

}  // namespace

std::map<std::string, std::string> signalIdsOf(const UnitLayout& unit, const std::string& model)
{
    switch (unit.mode()) {
    case 1: {
        std::map<std::string, std::string> ids;
        for (const auto& [member, binding] :
             signaldefinition::unitSignalBindings(unit.config, unit.workDir, unit.dataId, model)
                 .analog) {
            ids[member] = binding.first;
        }
        return ids;
    }
    case 5: return fromThresholdTables(unit.config);
    default: return {};
    }
}
