#include "mqtt/BoundAlarms.h"

#include "config/SignalDefinition.h"
#include "site/UnitAlarmList.h"

std::vector<std::string> boundAlarms(const UnitLayout& unit, const std::string& model)
{
    if (unit.mode() != 1) {
        // Reported from the document's "AlertArray", all fifteen.
        std::vector<std::string> all;
        for (const UnitAlarmEntry& alarm : unitAlarmList()) {
            all.push_back(alarm.key);
        }
        return all;
    }
    std::vector<std::string> names;
    for (const auto& [alarm, signalId] :
         signaldefinition::unitSignalBindings(unit.config, unit.workDir, unit.dataId, model).alarms) {
        if (!signalId.empty()) {  // the device raises no alarm without an ID
            names.push_back(alarm);
        }
    }
    return names;
}
