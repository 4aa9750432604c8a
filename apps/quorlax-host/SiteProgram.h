#pragma once
// quorlax-host --site FILE: runs a site until SIGINT or SIGTERM, printing
// as things happen; SIGUSR1 prints the statistics, SIGHUP re-reads the
// site file.

#include "site/HostOptions.h"
#include "site/SiteOutlets.h"

class OutputStreams;

int runSite(const HostOptions& options, OutputStreams& streams,
            const MakeSiteOutlets& makeOutlets = {});
