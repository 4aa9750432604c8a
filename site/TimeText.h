#pragma once
// Times as the site prints and exports them: ISO 8601 in UTC with
// milliseconds ("2026-12-15T07:30:00.123Z"), and back.

#include <chrono>
#include <optional>
#include <string>

std::string isoTimeText(std::chrono::system_clock::time_point time);
// Accepts the form above, without milliseconds or "Z" too, or whole seconds
// since 1970. Empty for anything else.
std::optional<std::chrono::system_clock::time_point> parseTimeText(const std::string& text);
