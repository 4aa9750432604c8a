#pragma once
// The site of a one-unit run: one line as the options describe it (by
// default the simulated unit), with the one unit and its configuration.

#include "site/DeviceSetup.h"
#include "site/HostOptions.h"
#include "site/SiteLayout.h"

#include <json/value.h>

SiteLayout siteForOneUnitRun(const HostOptions& options, const ConfigChoice& choice,
                             const Json::Value& config);

class SPModbus;

// The serial settings of a one-unit run's line: what the options give, the
// rest as the unit's device is configured.
SerialSettings serialForOneUnitRun(const SerialLine& given, const SPModbus& device);
