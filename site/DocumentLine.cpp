/*
 * Wraps a device document in one JSON line with the data ID and completion time, adding
 * "restored":true only when asked.
 */
#include "site/DocumentLine.h"

#include "site/TimeText.h"

std::string documentLine(unsigned int dataId, std::chrono::system_clock::time_point completedAt,
                         const std::string& document, bool restored)
{
    std::string text = document;
    // Trailing newlines, returns and spaces are cut; e.g. "{...}\r\n" becomes "{...}".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) {
        // An empty or blank document becomes null, so the line stays valid JSON.
        text = "null";
    }
    return "{\"dataId\":" + std::to_string(dataId) + ",\"time\":\"" + isoTimeText(completedAt) +
           "\"" + (restored ? ",\"restored\":true" : "") + ",\"document\":" + text + "}";
}
