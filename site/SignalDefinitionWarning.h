#pragma once
// In mode 1 a unit without a signal-definition file, or whose chosen file
// is YAML (which is not read), has no alarm, limit or change-report
// bindings; the device only notes it in its own terse line. The host says
// it once, in words.

#include <json/value.h>
#include <string>

// The warning for a device configured with `config` in the current
// directory, or empty when there is nothing to warn of.
std::string signalDefinitionWarning(const Json::Value& config, unsigned int dataId,
                                    const std::string& model, const std::string& workDir);
