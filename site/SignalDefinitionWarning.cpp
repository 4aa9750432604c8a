/*
 * Builds a one-line warning for a unit in mode 1 whose signal-definition file is missing or is
 * YAML; any other mode, or a found INI file, yields empty text.
 */
#include "site/SignalDefinitionWarning.h"

#include "config/SignalDefinition.h"

std::string signalDefinitionWarning(const Json::Value& config, unsigned int dataId,
                                    const std::string& model, const std::string& workDir)
{
    if (signaldefinition::modeOf(config) != 1) {
        return {};
    }
    static const std::string kOff =
        ": unit alarms, thresholds and change reports are off for this unit";
    // An empty working directory is named in words rather than shown as blank.
    const std::string where = workDir.empty() ? "the working directory" : workDir;
    std::string path = signaldefinition::findDefinitionFile(dataId, model);
    if (path.empty()) {
        return "warning: no signal-definition file for device " + std::to_string(dataId) +
               " (ini/" + std::to_string(dataId) + ".ini or ini/" + model + ".ini under " +
               where + ")" + kOff;
    }
    // A YAML file is chosen before the INI files but never read: the unit
    // runs as bare as with no file at all.
    if (signaldefinition::isYamlPath(path)) {
        // A leading "./" is removed so the path reads relative to the directory named after it.
        if (path.compare(0, 2, "./") == 0) {
            path.erase(0, 2);
        }
        return "warning: the signal-definition file for device " + std::to_string(dataId) +
               " is " + path + " under " + where + ", which is not read (only .ini files are)" +
               kOff;
    }
    return {};
}
