#pragma once
// What the site controller prints as things happen: each unit's signals
// after a completed cycle (or with --json one line per cycle, see
// DocumentLine.h), alarms raised and cleared, change reports, units
// disconnected and connected again. It reads only the site's events, on
// its subscriber thread.

#include "site/Site.h"

#include <mutex>
#include <ostream>

class SiteConsole {
public:
    // `out` gets the chosen output; `notes` the announcements (the same
    // stream unless the output is --json).
    SiteConsole(Site& site, std::ostream& out, std::ostream& notes, bool json);
    ~SiteConsole();
    // Waits until everything published so far is printed, and stops.
    void finish();

private:
    void print(const SiteEvent& event);

    std::ostream& out_;
    std::ostream& notes_;
    bool json_;
    Subscription subscription_;
};
