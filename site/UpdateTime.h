#pragma once
// The document's "更新时间" member: when the cycle completed, as the device
// writes it ("2026-12-15 7:30:5": local time, no padding). A record handed
// back to a device is stamped afresh; what the site shows and exports for
// it is the completion time the site kept with the record, which the
// record's bytes are never read for.

#include <chrono>
#include <string>

std::string updateTimeText(std::chrono::system_clock::time_point at);
// The document text with its update time set to `at`: the document is
// parsed, the member set and the document written again in the device's
// own compact form. Unchanged when the text is no object or has no such
// member.
std::string withUpdateTime(const std::string& document, std::chrono::system_clock::time_point at);
