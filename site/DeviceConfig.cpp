/*
 * Loads the host's configuration as a JSON object and reads its "changeReport" member into
 * change-report settings keyed by signal ID. readConfigFile yields the object that
 * readChangeReports then checks. Every problem either of them finds is thrown as an InputError
 * that names the file and the member at fault.
 */
#include "site/DeviceConfig.h"

#include "host/StrictJson.h"
#include "wire/HostError.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

float nonNegative(const Json::Value& value, const std::string& path, const std::string& where)
{
    // Negative numbers and non-numbers alike are rejected; an accepted value is returned narrowed
    // to float.
    if (!value.isNumeric() || value.asDouble() < 0) {
        throw InputError(path + ": " + where + " must be a number of 0 or more");
    }
    return value.asFloat();
}

}  // namespace

Json::Value readConfigFile(const std::string& path)
{
    // Read whole and in binary, so the parser sees the bytes exactly as stored.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw InputError("cannot read the configuration " + path + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();

    Json::Value config;
    if (const auto error = readStrictJson(content, config)) {
        // The parse error's located text follows the path and a colon.
        throw InputError("the configuration is not valid JSON: " + path + ":" + error->located());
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
    // A missing "changeReport" is not an error; no signal then gets a setting.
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
        SMDVDevice::BAOSetting setting;
        // Each member present switches its criterion on, so {"absDelta": 0.5} enables only the
        // absolute delta, and an empty object stores a setting left at its defaults.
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
        settings[signalId] = setting;
    }
    return settings;
}
