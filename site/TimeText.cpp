#include "site/TimeText.h"

#include <cstdio>
#include <ctime>

std::string isoTimeText(std::chrono::system_clock::time_point time)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch())
                        .count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    long millis = static_cast<long>(ms % 1000);
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

std::optional<std::chrono::system_clock::time_point> parseTimeText(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    if (text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 12) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(text)));
    }
    std::tm utc{};
    int millis = 0;
    char rest[8] = {};
    const int got = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%7s", &utc.tm_year,
                                &utc.tm_mon, &utc.tm_mday, &utc.tm_hour, &utc.tm_min,
                                &utc.tm_sec, &millis, rest);
    int fields = got;
    if (got < 7) {
        // No fraction: "2026-12-15T07:30:00" or with "Z".
        fields = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%7s", &utc.tm_year, &utc.tm_mon,
                             &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, rest);
        if (fields < 6 || (fields == 7 && std::string(rest) != "Z")) {
            return std::nullopt;
        }
        millis = 0;
    } else if (fields == 8 && std::string(rest) != "Z") {
        return std::nullopt;
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    const std::time_t seconds = timegm(&utc);
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) +
           std::chrono::milliseconds(millis);
}
