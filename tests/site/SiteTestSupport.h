#pragma once
// Small helpers for driving a site in tests: a unit of the mode-1 example,
// lines to a simulator, and waiting for what the line threads publish.

#include "site/SiteLayout.h"

#include <chrono>
#include <functional>
#include <string>

UnitLayout exampleUnit(unsigned int dataId, int slave, double intervalSeconds = 0.1);
LineLayout tcpLine(int port, int timeoutMs = 200);
// A site of `unit` alone on `line`.
SiteLayout oneUnitSite(LineLayout line, UnitLayout unit);
LineLayout serialLine(const std::string& device, int timeoutMs = 200);

// A loopback TCP port nothing listens on (bound, then released).
int unusedPort();

// Polls `condition` every 10 ms until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(20));
