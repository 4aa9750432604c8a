#include "site/IsoTime.h"

#include <ctime>

std::string isoTime(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    // %z gives "+0800"; ISO 8601's extended form puts a colon in it.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string out(text, length);
    if (out.size() >= 5) {
        out.insert(out.size() - 2, ":");
    }
    return out;
}
