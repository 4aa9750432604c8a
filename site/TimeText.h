#pragma once
// Times as the site prints and exports them: ISO 8601 in UTC with
// milliseconds ("2026-12-15T07:30:00.123Z"), and back.

#include <chrono>
#include <optional>
#include <string>

std::string isoTimeText(std::chrono::system_clock::time_point time);
// Accepts the form above (any digits of fraction, the time without seconds
// or fraction, without "Z" too: UTC), a time with its offset from UTC
// ("2026-12-15T09:30:00+02:00"), a date ("2026-12-15": its midnight UTC),
// or whole seconds since 1970. Empty for anything else, for a day that is
// not in its month, and for times outside 1970-01-01 to 2261-12-31.
std::optional<std::chrono::system_clock::time_point> parseTimeText(const std::string& text);
