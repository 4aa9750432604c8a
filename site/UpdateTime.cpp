#include "site/UpdateTime.h"

#include "site/JsonText.h"

#include <ctime>
#include <json/writer.h>

namespace {
const char* const kUpdateTimeMember = "更新时间";

// The form the device writes its document text in: one line, closed by a
// line feed, non-ASCII escaped.
std::string deviceCompactText(const Json::Value& document)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    return writer.write(document);
#pragma GCC diagnostic pop
}
}  // namespace

std::string updateTimeText(std::chrono::system_clock::time_point at)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    return std::to_string(local.tm_year + 1900) + "-" + std::to_string(local.tm_mon + 1) + "-" +
           std::to_string(local.tm_mday) + " " + std::to_string(local.tm_hour) + ":" +
           std::to_string(local.tm_min) + ":" + std::to_string(local.tm_sec);
}

std::string withUpdateTime(const std::string& document, std::chrono::system_clock::time_point at)
{
    Json::Value parsed = parseJsonText(document);
    if (!parsed.isObject() || !parsed.isMember(kUpdateTimeMember)) {
        return document;
    }
    parsed[kUpdateTimeMember] = updateTimeText(at);
    std::string text = deviceCompactText(parsed);
    // As the device gave it: with or without its closing line feed.
    if ((document.empty() || document.back() != '\n') && !text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}
