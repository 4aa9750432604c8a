/*
 * Checks an MQTT write command and either yields a WriteCommand or a refusal with its reason, and
 * builds the JSON answers for both outcomes. The checks run in a fixed order and the first one
 * that fails decides the refusal. Before failing, each check leaves `id` and `asked` holding as
 * much of the request as it had read.
 */
#include "mqtt/WriteCommand.h"

#include "host/StrictJson.h"
#include "site/UnitPayloads.h"

namespace {

// Anything longer is refused before it is parsed at all.
constexpr std::size_t kLongestPayload = 4096;

bool isWord(const Json::Value& value)
{
    // Accepts 0 to 65535 inclusive, so -1 and 65536 both fail.
    return value.isIntegral() && value.asLargestInt() >= 0 && value.asLargestInt() <= 65535;
}

WriteCheck refuse(WriteCheck check, const std::string& reason)
{
    // Dropping the command keeps the rule that a refusal and a command never come together, while
    // `id` and `asked` stay for the answer and the audit.
    check.command.reset();
    check.refusal = reason;
    return check;
}

}  // namespace

WriteCheck checkWriteCommand(const std::string& payload, const std::set<int>& writable)
{
    WriteCheck check;
    if (payload.size() > kLongestPayload) {
        return refuse(check, "the command is longer than 4096 bytes");
    }
    Json::Value command;
    if (const auto error = readStrictJson(payload, command)) {
        return refuse(check, "not JSON: " + error->located());
    }
    if (!command.isObject()) {
        return refuse(check, "the command must be a JSON object");
    }
    // The id is stored before its type is checked, so even a non-text id is echoed in the refusal.
    if (command.isMember("id")) {
        check.id = command["id"];
        if (!check.id.isString()) {
            return refuse(check, "\"id\" must be a text");
        }
    } else {
        return refuse(check, "\"id\" is missing");
    }
    // For example, {"id":"a","register":1,"value":2,"x":0} is refused with unknown member "x".
    for (const auto& name : command.getMemberNames()) {
        if (name != "id" && name != "register" && name != "value" && name != "values") {
            return refuse(check, "unknown member \"" + name + "\"");
        }
    }
    if (!command.isMember("register") || !isWord(command["register"])) {
        return refuse(check, "\"register\" must be a register number from 0 to 65535");
    }
    // The register is recorded before the values are read, so a refusal about the values still
    // reports it, with no values.
    check.asked.firstRegister = command["register"].asInt();
    const bool single = command.isMember("value");
    // This refuses both when both members are given and when neither is.
    if (single == command.isMember("values")) {
        return refuse(check, "give either \"value\" or \"values\"");
    }
    WriteCommand write;
    write.firstRegister = command["register"].asInt();
    Json::Value values = command["values"];
    // A single value is wrapped as a one-element list so both forms share the checks below;
    // "value": [1,2] becomes a nested list and fails the word check.
    if (single) {
        values = Json::Value(Json::arrayValue);
        values.append(command["value"]);
    }
    if (!values.isArray() || values.empty() || values.size() > kMostRegistersPerWrite) {
        return refuse(check, "\"values\" must be a list of 1 to 123 values");
    }
    for (const auto& value : values) {
        if (!isWord(value)) {
            return refuse(check, "a value must be a whole number from 0 to 65535");
        }
        write.values.push_back(static_cast<std::uint16_t>(value.asUInt()));
    }
    // The full request goes into `asked` before the writable check, so a register refusal still
    // records every value asked.
    check.asked = write;
    // Every address covered must be writable: register 7 with values [1,2,3] needs 7, 8 and 9, and
    // the first one missing is named.
    for (std::size_t i = 0; i < write.values.size(); ++i) {
        const int address = write.firstRegister + static_cast<int>(i);
        if (writable.count(address) == 0) {
            return refuse(check, "register " + std::to_string(address) +
                                     " is not writable for this unit");
        }
    }
    check.command = write;
    return check;
}

// The id is echoed as given, so the sender can match the result to its command.
std::string writeResultPayload(const Json::Value& id, int result)
{
    Json::Value payload(Json::objectValue);
    payload["id"] = id;
    payload["result"] = result;
    return jsonText(payload);
}

std::string writeRefusalPayload(const Json::Value& id, const std::string& reason)
{
    Json::Value payload(Json::objectValue);
    payload["id"] = id;
    payload["result"] = "refused";
    payload["reason"] = reason;
    return jsonText(payload);
}
