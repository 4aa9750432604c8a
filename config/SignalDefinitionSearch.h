#pragma once
// Where a device's signal-definition file is looked for, relative to the
// working directory of the host process.

#include <string>
#include <vector>

namespace signaldefinition {

// The eight paths in the order they are tried: data ID before model name,
// "./ini/" before "./ini/veltra/", YAML before INI.
std::vector<std::string> candidatePaths(unsigned int dataId, const std::string& model);

// The first candidate that exists, or an empty text when none does. Only
// existence counts: a file that cannot be read is still chosen, so that its
// reader reports why.
std::string findDefinitionFile(unsigned int dataId, const std::string& model);

// True when the chosen path names a YAML file, which is chosen but not read.
bool isYamlPath(const std::string& path);

}  // namespace signaldefinition
