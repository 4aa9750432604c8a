#pragma once
// The completion time a record carries (bytes 86 to 92: year, month, day,
// hour, minute, second, local time), as the document's "更新时间" text.
// A record handed back from the history is stamped afresh by the device;
// what the site shows and exports for it is the time it was stored with.

#include <string>
#include <vector>

// "2026-12-15 7:30:5": no padding, as the device writes it. Empty for a
// record shorter than 93 bytes.
std::string recordTimeText(const std::vector<unsigned char>& record);
// The document text with its "更新时间" member set to `timeText`.
std::string withUpdateTime(const std::string& document, const std::string& timeText);
