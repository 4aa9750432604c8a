#pragma once
// quorlax-host without --site: one unit, polled by the host's own loop on
// the main thread with its own output, run as a site of that one unit so
// that history and the outlets work for it as for any site.

#include "site/HostOptions.h"
#include "site/SiteOutlets.h"

class OutputStreams;

int runOneUnit(const HostOptions& options, OutputStreams& streams,
               const MakeSiteOutlets& makeOutlets = {});
