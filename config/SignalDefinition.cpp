/*
 * Implements the signal-definition contract: it reads the configured mode, searches fixed
 * candidate paths for a definition file, and reads an INI file's [AI] and [ALARM] bindings.
 * unitSignalBindings chains these steps for code that shows units. It takes the mode through
 * modeOf, finds the file under a given folder with findDefinitionFileIn, skips YAML, and reads the
 * rest with readSignalBindings. findDefinitionFile runs the same search with an empty folder,
 * which means relative to the working directory.
 */
#include "config/SignalDefinition.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <unistd.h>

namespace signaldefinition {

namespace {
// Splits at the first comma; a value without one is both ID and name.
std::pair<std::string, std::string> splitAtFirstComma(const std::string& value)
{
    const std::string::size_type comma = value.find(',');
    if (comma == std::string::npos) {
        return {value, value};
    }
    return {value.substr(0, comma), value.substr(comma + 1)};
}
}  // namespace

std::optional<int> chosenMode(const Json::Value& setting)
{
    const Json::Value& appSetting = setting["appSetting"];
    if (!appSetting.isObject() || appSetting["b_mode"].isNull()) {
        return std::nullopt;
    }
    // Text or number alike: a number is read through its text form.
    return std::atoi(appSetting["b_mode"].asString().c_str());
}

int modeOf(const Json::Value& setting)
{
    try {
        // chosenMode throws for a configuration it cannot index, or for an array or object b_mode;
        // both cases fall back to 1 here.
        return chosenMode(setting).value_or(1);
    } catch (const Json::Exception&) {
        return 1;
    }
}

std::vector<std::string> candidatePaths(unsigned int dataId, const std::string& model)
{
    const std::string id = std::to_string(dataId);
    std::vector<std::string> paths;
    // For data ID 7 and model M the order is ./ini/7.yaml, ./ini/7.ini, ./ini/M.yaml, ./ini/M.ini,
    // then the same four under ./ini/veltra/.
    for (const char* folder : {"./ini/", "./ini/veltra/"}) {
        for (const std::string& base : {id, model}) {
            paths.push_back(folder + base + ".yaml");
            paths.push_back(folder + base + ".ini");
        }
    }
    return paths;
}

std::string findDefinitionFile(unsigned int dataId, const std::string& model)
{
    return findDefinitionFileIn({}, dataId, model);
}

std::string findDefinitionFileIn(const std::string& folder, unsigned int dataId,
                                 const std::string& model)
{
    for (const std::string& candidate : candidatePaths(dataId, model)) {
        // With folder "site" the candidate becomes site/./ini/7.ini, and that full path is what is
        // tested and returned.
        const std::string path = folder.empty() ? candidate : folder + "/" + candidate;
        if (access(path.c_str(), F_OK) == 0) {
            return path;
        }
    }
    return {};
}

bool isYamlPath(const std::string& path)
{
    static const std::string kYaml = ".yaml";
    // Case-sensitive suffix test: a.yaml matches, while a.YAML and a.yml do not.
    return path.size() >= kYaml.size() &&
           path.compare(path.size() - kYaml.size(), kYaml.size(), kYaml) == 0;
}

void readSignalBindings(const std::string& path, SignalBindings& into)
{
    boost::property_tree::ptree tree;
    boost::property_tree::ini_parser::read_ini(path, tree);
    // get_child throws when the section is absent; by the time [ALARM] is looked up, the [AI]
    // entries are already stored.
    for (const auto& entry : tree.get_child("AI")) {
        into.analog[entry.first] = splitAtFirstComma(entry.second.data());
    }
    for (const auto& entry : tree.get_child("ALARM")) {
        // Each alarm keeps only the text before the first comma, which is its signal ID.
        into.alarms.emplace_back(entry.first, splitAtFirstComma(entry.second.data()).first);
    }
}

SignalBindings unitSignalBindings(const Json::Value& setting, const std::string& folder,
                                  unsigned int dataId, const std::string& model)
{
    SignalBindings bindings;
    if (modeOf(setting) != 1) {
        return bindings;
    }
    const std::string path = findDefinitionFileIn(folder, dataId, model);
    if (path.empty() || isYamlPath(path)) {
        return bindings;
    }
    try {
        readSignalBindings(path, bindings);
    } catch (const boost::property_tree::ptree_error&) {
        return {};
    }
    return bindings;
}

}  // namespace signaldefinition
