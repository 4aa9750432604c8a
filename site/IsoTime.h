#pragma once
// Times as the host writes its own: ISO 8601 in local time with the zone's
// offset, "2026-03-01T14:05:09+08:00", so a line read elsewhere or later
// still says when it happened.

#include <chrono>
#include <string>

std::string isoTime(std::chrono::system_clock::time_point when);
inline std::string isoTimeNow() { return isoTime(std::chrono::system_clock::now()); }
