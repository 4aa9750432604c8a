#pragma once
// The outlets a program attaches to a running site besides its console
// (MQTT, the web page), the same for a site file and a one-unit run. The
// program makes them once the site is set up, starts them before the site
// starts (so they miss no event) and stops them after the site stopped.
// They reach the site only through what Site offers every thread.

#include "site/HostOptions.h"

#include <functional>
#include <json/value.h>
#include <memory>
#include <ostream>

class OutputStreams;
class Site;

class SiteOutlets {
public:
    virtual ~SiteOutlets() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // After SIGHUP changed the site (site.layout() is the new one).
    virtual void reloaded() {}
    // Their statistics: rows printed after the site's table, and members
    // added to the site's object for --stats-json.
    virtual void printStatistics(std::ostream& out) = 0;
    virtual void addStatistics(Json::Value& object) = 0;
};

// Makes the outlets the options and the site (site.layout()) ask for.
// Throws HostError for settings it refuses: the run ends before polling.
using MakeSiteOutlets = std::function<std::unique_ptr<SiteOutlets>(
    Site& site, const HostOptions& options, OutputStreams& streams)>;
