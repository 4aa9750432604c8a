#include "http/SignalIds.h"

#include "config/SignalDefinitionSearch.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>

namespace {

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

std::map<std::string, std::string> fromDefinitionFile(const UnitLayout& unit,
                                                      const std::string& model)
{
    std::map<std::string, std::string> ids;
    const std::filesystem::path base = unit.workDir.empty() ? "." : unit.workDir;
    for (const std::string& candidate : signaldefinition::candidatePaths(unit.dataId, model)) {
        const std::filesystem::path path = base / candidate;
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            continue;
        }
        if (signaldefinition::isYamlPath(candidate)) {
            return ids;  // chosen by the device but not read
        }
        try {
            boost::property_tree::ptree tree;
            boost::property_tree::ini_parser::read_ini(path.string(), tree);
            for (const auto& entry : tree.get_child("AI")) {
                const std::string value = entry.second.data();
                ids[entry.first] = value.substr(0, value.find(','));
            }
        } catch (const std::exception&) {
            ids.clear();  // the device says what is wrong with it
        }
        return ids;
    }
    return ids;
}

}  // namespace

std::map<std::string, std::string> signalIdsOf(const UnitLayout& unit, const std::string& model)
{
    switch (unit.mode()) {
    case 1: return fromDefinitionFile(unit, model);
    case 5: return fromThresholdTables(unit.config);
    default: return {};
    }
}
