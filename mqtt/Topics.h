#pragma once
// Where each thing is published, under the site's base topic.

#include <optional>
#include <string>

// `text` as one topic level, client ID or Home Assistant ID: every byte
// other than [A-Za-z0-9_-] written as '_' (spaces, '/', wildcards, control
// characters, each byte of a non-ASCII character).
std::string safeSegment(const std::string& text);

// A message on the command pattern, <base>/units/<unit>/set.
struct CommandTopic {
    // The unit level as received, and its data ID when it is one written
    // plainly (digits, no leading zero, 1 to 4294967295).
    std::string unitLevel;
    std::optional<unsigned> dataId;
    // Where its result goes: the topic as received, with "/result".
    std::string resultTopic;
};

struct Topics {
    std::string base;

    std::string status() const { return base + "/status"; }
    std::string unit(unsigned dataId) const { return base + "/units/" + std::to_string(dataId); }
    std::string availability(unsigned dataId) const { return unit(dataId) + "/availability"; }
    std::string state(unsigned dataId) const { return unit(dataId) + "/state"; }
    std::string activeAlarms(unsigned dataId) const { return unit(dataId) + "/alarms/active"; }
    std::string events(unsigned dataId) const { return unit(dataId) + "/events"; }
    std::string readings(unsigned dataId) const { return unit(dataId) + "/readings"; }
    std::string writeResult(unsigned dataId) const { return unit(dataId) + "/set/result"; }
    // The one pattern the controller subscribes to.
    std::string writeCommands() const { return base + "/units/+/set"; }

    // Nullopt when `topic` is not on the command pattern.
    std::optional<CommandTopic> command(const std::string& topic) const;
};
