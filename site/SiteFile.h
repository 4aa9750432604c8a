#pragma once
// Reads a site file (strict JSON, comments allowed): the site's name, its lines
// (a serial device or a TCP endpoint, with a time-out), the units on each
// line, the poll interval, and the history store. Relative paths count from
// the file's directory. See examples/site/site.json.

#include "site/SiteLayout.h"

#include <string>

// Throws InputError saying what is wrong and where: the file and its text
// line, the site's line and unit, and the member.
SiteLayout readSiteFile(const std::string& path);
