#include "mqtt/BoundAlarms.h"

#include "config/SignalDefinitionSearch.h"
#include "site/UnitAlarmList.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>

std::vector<std::string> boundAlarms(const UnitLayout& unit)
{
    if (unit.mode() != 1) {
        // Reported from the document's "AlertArray", all fifteen.
        std::vector<std::string> all;
        for (const UnitAlarmEntry& alarm : unitAlarmList()) {
            all.push_back(alarm.key);
        }
        return all;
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
