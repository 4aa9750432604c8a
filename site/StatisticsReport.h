#pragma once
// The site's statistics for people (a table per line) or scripts (one
// JSON object on one line).

#include "site/Site.h"
#include "site/SiteOutlets.h"

#include <json/value.h>
#include <ostream>

void printStatistics(const Site& site, std::ostream& out);
// `extra`: members added to the object (the outlets' statistics).
void printStatisticsJson(const Site& site, std::ostream& out,
                         const Json::Value& extra = Json::Value());
// The site's and its outlets' (none when null) together: a table followed
// by the outlets' rows, or with `json` one object holding them all.
void printSiteStatistics(const Site& site, SiteOutlets* outlets, std::ostream& out, bool json);
