#pragma once
// Where each thing is published, under the site's base topic.

#include <optional>
#include <string>

struct Topics {
    std::string base;

    std::string status() const { return base + "/status"; }
    std::string unit(unsigned dataId) const { return base + "/units/" + std::to_string(dataId); }
    std::string availability(unsigned dataId) const { return unit(dataId) + "/availability"; }
    std::string state(unsigned dataId) const { return unit(dataId) + "/state"; }
    std::string activeAlarms(unsigned dataId) const { return unit(dataId) + "/alarms/active"; }
    std::string events(unsigned dataId) const { return unit(dataId) + "/events"; }
    std::string writeResult(unsigned dataId) const { return unit(dataId) + "/set/result"; }
    // The one pattern the controller subscribes to.
    std::string writeCommands() const { return base + "/units/+/set"; }

    // The data ID of a command topic (<base>/units/<dataId>/set), if it is one.
    std::optional<unsigned> commandUnit(const std::string& topic) const;
};
