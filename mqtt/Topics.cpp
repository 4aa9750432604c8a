#include "mqtt/Topics.h"

#include <cctype>

std::optional<unsigned> Topics::commandUnit(const std::string& topic) const
{
    const std::string prefix = base + "/units/";
    const std::string suffix = "/set";
    if (topic.size() <= prefix.size() + suffix.size() || topic.compare(0, prefix.size(), prefix) != 0 ||
        topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string digits =
        topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.size() > 10) {
        return std::nullopt;
    }
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    const unsigned long long value = std::stoull(digits);
    if (value > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<unsigned>(value);
}
