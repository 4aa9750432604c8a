/*
 * Returns the warning for a unit whose device is in mode 1 but has no signal-definition file, or
 * an empty string when no warning is due.
 */
#include "SignalDefinitionWarning.h"

#include "config/SignalDefinitionSearch.h"

#include <cstdlib>

std::string signalDefinitionWarning(const Json::Value& config, unsigned int dataId,
                                    const std::string& model, const std::string& workDir)
{
    // The device's own rule: "appSetting"/"b_mode" as text or number, 1 when absent.
    const Json::Value& appSetting = config["appSetting"];
    int mode = 1;
    if (appSetting.isObject() && !appSetting["b_mode"].isNull()) {
        // atoi turns "2" or 2 into 2; text that is not a number gives 0, which is not mode 1, so
        // no warning is given.
        mode = std::atoi(appSetting["b_mode"].asString().c_str());
    }
    // Only mode 1 needs the file; any other mode never warns.
    if (mode != 1 || !signaldefinition::findDefinitionFile(dataId, model).empty()) {
        return {};
    }
    const std::string where = workDir.empty() ? "the working directory" : workDir;
    return "warning: no signal-definition file for device " + std::to_string(dataId) +
           " (ini/" + std::to_string(dataId) + ".ini or ini/" + model + ".ini under " + where +
           "): unit alarms, thresholds and change reports are off for this unit";
}
