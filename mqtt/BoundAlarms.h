#pragma once
// The unit alarms a unit reports: in signal-definition mode 1 those its
// signal-definition file binds to an ID (the same file the device reads), in
// the other modes all fifteen; Home Assistant is offered exactly those.

#include "site/SiteLayout.h"

#include <string>
#include <vector>

// Alarm names; empty when the unit reports none or its file cannot be read.
// `model`: the device's type, which the file may be named after.
std::vector<std::string> boundAlarms(const UnitLayout& unit, const std::string& model);
