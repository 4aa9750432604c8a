/*
 * Makes text safe as one topic level, and recognizes command topics of the form
 * BASE/units/LEVEL/set, taking the data ID when LEVEL is a plain number.
 */
#include "mqtt/Topics.h"

#include <cctype>

std::string safeSegment(const std::string& text)
{
    std::string segment;
    // Each byte outside letters, digits, '-' and '_' becomes '_'. So "a b/c" gives "a_b_c", and a
    // multibyte character gives several underscores.
    for (unsigned char c : text) {
        segment += std::isalnum(c) || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    }
    return segment;
}

namespace {

std::optional<unsigned> plainDataId(const std::string& level)
{
    // A leading zero is refused, so "0" and "007" are not data IDs. At most ten digits keeps
    // std::stoull in range before the 32-bit check.
    if (level.empty() || level.size() > 10 || level[0] == '0') {
        return std::nullopt;
    }
    for (char c : level) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    const unsigned long long value = std::stoull(level);
    if (value > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

}  // namespace

std::optional<CommandTopic> Topics::command(const std::string& topic) const
{
    const std::string prefix = base + "/units/";
    const std::string suffix = "/set";
    if (topic.size() < prefix.size() + suffix.size() || topic.compare(0, prefix.size(), prefix) != 0 ||
        topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    CommandTopic command;
    // With base "site", "site/units/12/set" gives level "12", data ID 12 and result topic
    // "site/units/12/set/result". "site/units/x/set" still matches, but without a data ID.
    command.unitLevel = topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size());
    if (command.unitLevel.find('/') != std::string::npos) {
        return std::nullopt;
    }
    command.dataId = plainDataId(command.unitLevel);
    command.resultTopic = topic + "/result";
    return command;
}
