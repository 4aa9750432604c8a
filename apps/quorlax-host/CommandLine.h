#pragma once
// The command line of quorlax-host.

#include "site/HostOptions.h"

#include <string>

// Throws UsageError naming the option and what is wrong with it.
HostOptions parseHostOptions(int argc, char* argv[]);
std::string hostUsage();
