#pragma once
// The unit alarms a unit reports: those its signal-definition file binds to
// an ID, in signal-definition mode 1. Read here from the same file the
// device finds, so Home Assistant is offered exactly those.

#include "site/SiteLayout.h"

#include <string>
#include <vector>

// Alarm names; empty when the unit reports none or its file cannot be read.
std::vector<std::string> boundAlarms(const UnitLayout& unit);
