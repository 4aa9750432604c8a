/*
 * Reads the host's JSON configuration file and turns its optional "changeReport" object into a
 * setting per signal ID. readConfigFile loads the whole file, parses it strictly and accepts only
 * an object at the top level. readChangeReports then takes that parsed value, using the path only
 * in messages. Every problem is thrown as InputError, so it ends the program with the bad-input
 * status.
 */
#include "DeviceConfig.h"

#include "HostError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <json/reader.h>
#include <memory>
#include <sstream>

namespace {

// "FILE:LINE:COLUMN: what" for the reader's first error, which it gives as
// "* Line L, Column C\n  what\n".
std::string locatedError(const std::string& path, const std::string& errors)
{
    int line = 0;
    int column = 0;
    const auto message = errors.find("\n  ");
    // If the text does not start in the expected form or has no message line, the whole error text
    // is appended unchanged after the path.
    if (std::sscanf(errors.c_str(), "* Line %d, Column %d", &line, &column) != 2 ||
        message == std::string::npos) {
        return path + ": " + errors;
    }
    const auto end = errors.find('\n', message + 3);
    return path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
           errors.substr(message + 3, end == std::string::npos ? end : end - message - 3);
}

float nonNegative(const Json::Value& value, const std::string& path, const std::string& where)
{
    // A negative number or a non-number such as a string or null is refused before asFloat
    // converts the value.
    if (!value.isNumeric() || value.asDouble() < 0) {
        throw InputError(path + ": " + where + " must be a number of 0 or more");
    }
    return value.asFloat();
}

}  // namespace

Json::Value readConfigFile(const std::string& path)
{
    // Binary mode hands the bytes to the reader exactly as they are in the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw InputError("cannot read the configuration " + path + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();

    // Strict: text after the document and a key given twice are refused,
    // not read past or silently decided by the last one.
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value config;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(content.data(), content.data() + content.size(), &config, &errors);
    } catch (const Json::Exception& error) {
        // The reader throws at its nesting limit instead of failing.
        throw InputError("the configuration is not valid JSON: " + path +
                         ": nested too deeply to read (" + error.what() + ")");
    }
    // The errors text can hold several messages; locatedError keeps the position and text of the
    // first.
    if (!parsed) {
        throw InputError("the configuration is not valid JSON: " + locatedError(path, errors));
    }
    if (!config.isObject()) {
        throw InputError(path + ": the configuration must be a JSON object");
    }
    return config;
}

std::map<std::string, SMDVDevice::BAOSetting> readChangeReports(const Json::Value& config,
                                                                const std::string& path)
{
    std::map<std::string, SMDVDevice::BAOSetting> settings;
    const Json::Value& reports = config["changeReport"];
    // A missing "changeReport" key reads as null here, so a configuration without it yields an
    // empty map.
    if (reports.isNull()) {
        return settings;
    }
    if (!reports.isObject()) {
        throw InputError(path + ": \"changeReport\" must be an object keyed by signal ID");
    }
    for (const std::string& signalId : reports.getMemberNames()) {
        const Json::Value& entry = reports[signalId];
        const std::string where = "\"changeReport\".\"" + signalId + "\"";
        if (!entry.isObject()) {
            throw InputError(path + ": " + where +
                             " must be an object with \"absDelta\", \"percentDelta\" or "
                             "\"periodMinutes\"");
        }
        // Only the members present turn on their enabled flag; the others keep the defaults of
        // BAOSetting, so an empty object {} stores a default setting.
        SMDVDevice::BAOSetting setting;
        for (const std::string& member : entry.getMemberNames()) {
            const std::string memberWhere = where + ".\"" + member + "\"";
            if (member == "absDelta") {
                setting.absEnabled = true;
                setting.absDelta = nonNegative(entry[member], path, memberWhere);
            } else if (member == "percentDelta") {
                setting.percentEnabled = true;
                setting.percentDelta = nonNegative(entry[member], path, memberWhere);
            } else if (member == "periodMinutes") {
                setting.periodEnabled = true;
                setting.periodMinutes = nonNegative(entry[member], path, memberWhere);
            } else {
                throw InputError(path + ": " + memberWhere +
                                 " is not known; use \"absDelta\", \"percentDelta\" or "
                                 "\"periodMinutes\"");
            }
        }
        // Strict parsing refuses duplicate keys, so each signal ID is stored once.
        settings[signalId] = setting;
    }
    return settings;
}
