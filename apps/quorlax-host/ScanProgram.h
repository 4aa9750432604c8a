#pragma once
// quorlax-host --scan: finds the units of a line (site/BusScan.h) and
// prints what answered, as a table or with --json one JSON object.

#include "site/HostOptions.h"

// The exit status: 0 when the scan ran to its end or was stopped.
int runScan(const HostOptions& options);
