/*
 * Reads a record's completion time out of fixed bytes, and writes a time text into the first
 * update-time member of a JSON document, found by matching either spelling of its key as plain
 * text.
 */
#include "site/RecordTime.h"

#include <cstdint>
#include <cstring>

namespace {
constexpr std::size_t kTimeOffset = 86;
constexpr std::size_t kRecordSize = 93;
// The key as UTF-8, and as the JSON writer escapes it.
const std::string kUpdateTimeKeys[] = {"\"更新时间\":\"", "\"\\u66f4\\u65b0\\u65f6\\u95f4\":\""};
}  // namespace

std::string recordTimeText(const std::vector<unsigned char>& record)
{
    // Bytes 86 to 92 are read, so 93 bytes is the least size; a shorter record gives empty text.
    if (record.size() < kRecordSize) {
        return {};
    }
    std::uint16_t year = 0;
    // The year is copied in the machine's own byte order; the five bytes after it print as plain
    // decimals, so a month byte of 7 gives "7", not "07".
    std::memcpy(&year, record.data() + kTimeOffset, sizeof year);
    const unsigned char* rest = record.data() + kTimeOffset + 2;
    return std::to_string(year) + "-" + std::to_string(rest[0]) + "-" + std::to_string(rest[1]) +
           " " + std::to_string(rest[2]) + ":" + std::to_string(rest[3]) + ":" +
           std::to_string(rest[4]);
}

std::string withUpdateTime(const std::string& document, const std::string& timeText)
{
    if (timeText.empty()) {
        return document;
    }
    std::size_t start = std::string::npos;
    for (const std::string& key : kUpdateTimeKeys) {
        const auto at = document.find(key);
        if (at != std::string::npos) {
            start = at + key.size();
            break;
        }
    }
    if (start == std::string::npos) {
        return document;
    }
    // The value ends at the next quote; only the text between is replaced. A missing key or
    // closing quote returns the document unchanged.
    const auto end = document.find('"', start);
    if (end == std::string::npos) {
        return document;
    }
    return document.substr(0, start) + timeText + document.substr(end);
}
