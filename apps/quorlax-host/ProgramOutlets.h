#pragma once
// The one place quorlax-host makes the outlets of its site (MQTT, the web
// page) from its options and the site file, for a site and a one-unit run.

#include "site/SiteOutlets.h"

std::unique_ptr<SiteOutlets> makeProgramOutlets(Site& site, const HostOptions& options,
                                                OutputStreams& streams);

// Refuses an outlet option that cannot work (a --mqtt URL the outlet could
// not use) before anything is loaded or created.
void checkOutletOptions(const HostOptions& options);
