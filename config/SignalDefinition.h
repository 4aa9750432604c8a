#pragma once
// The device's signal-definition contract, in one place for the device and
// for everything that shows its units: which mode a configuration selects,
// where the signal-definition file is looked for, and what it binds.

#include <json/value.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace signaldefinition {

// The mode "appSetting"/"b_mode" selects, read through its text form the C
// way (true reads 0, "5" and 5 read 5, 1.7 reads 1). None when "appSetting"
// is not an object or has no "b_mode": the device then keeps its mode (1 at
// first). A configuration that is no object (null aside), or an array or
// object as "b_mode", throws Json::LogicError, which the device reports as a
// configuration error.
std::optional<int> chosenMode(const Json::Value& setting);

// The mode a unit runs in, for those who show it: 1 when none is chosen or
// the choice cannot be read (such a unit is refused by the device).
int modeOf(const Json::Value& setting);

// The eight paths in the order they are tried: data ID before model name,
// "./ini/" before "./ini/veltra/", YAML before INI.
std::vector<std::string> candidatePaths(unsigned int dataId, const std::string& model);

// The first candidate that exists, relative to the working directory, or an
// empty text when none does. Only existence counts: a file that cannot be
// read is still chosen, so that its reader reports why.
std::string findDefinitionFile(unsigned int dataId, const std::string& model);
// The same search under `folder` (the working directory when empty); the
// path returned includes the folder.
std::string findDefinitionFileIn(const std::string& folder, unsigned int dataId,
                                 const std::string& model);

// True when the chosen path names a YAML file, which is chosen but not read.
bool isYamlPath(const std::string& path);

// What an INI signal-definition file binds: [AI] document members to a
// signal ID and name, [ALARM] unit alarms to a signal ID (in file order).
struct SignalBindings {
    std::map<std::string, std::pair<std::string, std::string>> analog;
    std::vector<std::pair<std::string, std::string>> alarms;
};

// Reads [AI] into `into.analog`, then [ALARM]. Reader errors (no such file,
// bad syntax, a missing section) propagate as boost::property_tree errors;
// what was read before the error stays in `into`, so a file without [ALARM]
// keeps its [AI] bindings.
void readSignalBindings(const std::string& path, SignalBindings& into);

// The bindings of the file a unit's device would read (mode 1 only): none
// when there is no file, it is YAML (never read) or it cannot be read (the
// device says why).
SignalBindings unitSignalBindings(const Json::Value& setting, const std::string& folder,
                                  unsigned int dataId, const std::string& model);

}  // namespace signaldefinition
