#pragma once
// One completed cycle as one line of JSON, the same for the controller's
// --json output and the history export:
//   {"dataId":3,"time":"2026-12-15T07:30:00.123Z","document":{...}}
// The document is the device's own text of code 801, unchanged.

#include <chrono>
#include <string>

std::string documentLine(unsigned int dataId, std::chrono::system_clock::time_point completedAt,
                         const std::string& document, bool restored = false);
