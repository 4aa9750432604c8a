#include "mqtt/BoundAlarms.h"

#include "config/SignalDefinitionSearch.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <filesystem>

std::vector<std::string> boundAlarms(const UnitLayout& unit)
{
    const Json::Value& appSetting = unit.config["appSetting"];
    int mode = 1;
    if (appSetting.isObject() && !appSetting["b_mode"].isNull() &&
        (appSetting["b_mode"].isString() || appSetting["b_mode"].isNumeric())) {
        mode = std::atoi(appSetting["b_mode"].asString().c_str());
    }
    if (mode != 1) {
        return {};
    }
    const std::filesystem::path base = unit.workDir.empty() ? "." : unit.workDir;
    std::vector<std::string> names;
    for (const auto& candidate : signaldefinition::candidatePaths(unit.dataId, "quorlax")) {
        const std::filesystem::path path = base / candidate;
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            continue;
        }
        if (signaldefinition::isYamlPath(candidate)) {
            return {};
        }
        try {
            boost::property_tree::ptree tree;
            boost::property_tree::ini_parser::read_ini(path.string(), tree);
            for (const auto& entry : tree.get_child("ALARM")) {
                const std::string value = entry.second.data();
                if (!value.empty() && value.front() != ',') {
                    names.push_back(entry.first);
                }
            }
        } catch (const boost::property_tree::ptree_error&) {
            return {};
        }
        return names;
    }
    return {};
}
