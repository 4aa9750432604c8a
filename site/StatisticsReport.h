#pragma once
// The site's statistics for people (a table per line) or scripts (one
// JSON object on one line).

#include "site/Site.h"

#include <json/value.h>
#include <ostream>
#include <string>

// `outlets`: the outlets' own rows (MQTT, web), printed after the lines'.
void printStatistics(const Site& site, std::ostream& out, const std::string& outlets = {});
// `outlets`: members added to the object, such as "mqtt".
void printStatisticsJson(const Site& site, std::ostream& out,
                         const Json::Value& outlets = Json::Value(Json::objectValue));
