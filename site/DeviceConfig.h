#pragma once
// The device's configuration object, read from a JSON file, and the
// host's own part of it: the change-report settings ("changeReport").

#include "host/SMDVDevice.h"

#include <json/value.h>
#include <map>
#include <string>

// Reads a JSON object from `path`. Throws InputError naming the file, and
// for a syntax error its line and column.
Json::Value readConfigFile(const std::string& path);

// The "changeReport" member: signal ID -> change-report setting. Each of
// "absDelta", "percentDelta" and "periodMinutes" that is given turns its
// test on. Throws InputError naming `path` and the member that is wrong.
std::map<std::string, SMDVDevice::BAOSetting> readChangeReports(const Json::Value& config,
                                                                const std::string& path);
