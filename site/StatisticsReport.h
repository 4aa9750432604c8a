#pragma once
// The site's statistics for people (a table per line) or scripts (one
// JSON object on one line).

#include "site/Site.h"

#include <ostream>

void printStatistics(const Site& site, std::ostream& out);
void printStatisticsJson(const Site& site, std::ostream& out);
