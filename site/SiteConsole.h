#pragma once
// What the site controller prints as things happen: each unit's signals
// after a completed cycle (or with --json one line per cycle, see
// DocumentLine.h), alarms raised and cleared, change reports, units
// disconnected and connected again. At the events level (a service's
// journal) only what happens: each unit's first reply, units disconnected
// and connected again, alarms raised and cleared; no tables, no change
// reports. It reads only the site's events, on its subscriber thread.

#include "site/Site.h"

#include <mutex>
#include <ostream>
#include <set>

enum class SiteConsoleLevel { Table, Documents, Events };

class SiteConsole {
public:
    // `out` gets the chosen output; `notes` the announcements (the same
    // stream unless the output is --json).
    SiteConsole(Site& site, std::ostream& out, std::ostream& notes, SiteConsoleLevel level);
    // The table, or with `json` the documents.
    SiteConsole(Site& site, std::ostream& out, std::ostream& notes, bool json)
        : SiteConsole(site, out, notes,
                      json ? SiteConsoleLevel::Documents : SiteConsoleLevel::Table)
    {
    }
    ~SiteConsole();
    // Waits until everything published so far is printed, and stops.
    void finish();

private:
    void print(const SiteEvent& event);

    std::ostream& out_;
    std::ostream& notes_;
    SiteConsoleLevel level_;
    // Units that replied since the start (only the subscriber thread reads it).
    std::set<unsigned int> answered_;
    Subscription subscription_;
};
