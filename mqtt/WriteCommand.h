#pragma once
// A register write asked for over MQTT: {"id": "...", "register": 13,
// "value": 85} or {"id": "...", "register": 7, "values": [1, 2, 3]}. Only
// registers the site lists as writable for the unit pass; anything else is
// refused with the reason, and nothing is written.

#include <cstdint>
#include <json/value.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct WriteCommand {
    int firstRegister = 0;
    std::vector<std::uint16_t> values;  // one: code 206; several: code 210
    std::string sender{};  // who sent it, for the audit: the command's "id"
};

struct WriteCheck {
    Json::Value id;  // the command's "id" as given, null when there was none
    std::optional<WriteCommand> command;
    std::string refusal;  // why, when there is no command
    // What a refused command asked for, as far as it could be read
    // (firstRegister -1 when not even the register), for the audit.
    WriteCommand asked{-1, {}};
};

// At most this many registers in one write (a Modbus multiple write).
constexpr std::size_t kMostRegistersPerWrite = 123;

WriteCheck checkWriteCommand(const std::string& payload, const std::set<int>& writable);

// {"id":"...","result":1} with 1 acknowledged, 3 wrong echo, -1 no answer.
std::string writeResultPayload(const Json::Value& id, int result);
// {"id":"...","result":"refused","reason":"..."}
std::string writeRefusalPayload(const Json::Value& id, const std::string& reason);
