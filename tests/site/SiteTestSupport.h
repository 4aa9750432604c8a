#pragma once
// Small helpers for driving a site in tests: a unit of the mode-1 example,
// lines to a simulator, waiting for what the line threads publish, and
// reading what the programs print.

#include "site/PluginLoader.h"
#include "site/SiteLayout.h"

#include <chrono>
#include <functional>
#include <json/value.h>
#include <string>
#include <vector>

// The plug-in this build made.
LoadedPlugin testPlugin();

UnitLayout exampleUnit(unsigned int dataId, int slave, double intervalSeconds = 0.1);
LineLayout tcpLine(int port, int timeoutMs = 200);
// A site of `unit` alone on `line`.
SiteLayout oneUnitSite(LineLayout line, UnitLayout unit);
LineLayout serialLine(const std::string& device, int timeoutMs = 200);

// A loopback TCP port nothing listens on (bound, then released).
int unusedPort();
// Ports that differ from each other.
std::vector<int> unusedPorts(std::size_t count);

// Polls `condition` every 10 ms until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

// The JSON value of `text`; null when it is not JSON (a line cut short).
Json::Value parseJson(const std::string& text);
// `text` split at its newlines.
std::vector<std::string> textLines(const std::string& text);
