#include "DeviceConfig.h"

#include "HostError.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <json/reader.h>
#include <memory>
#include <sstream>

namespace {

// "FILE:LINE:COLUMN: what", counted from 1, for the reader's first error.
std::string locatedError(const std::string& path, const std::string& content,
                         const Json::Reader& reader)
{
    const auto errors = reader.getStructuredErrors();
    if (errors.empty()) {
        return path + ": " + reader.getFormattedErrorMessages();
    }
    const auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, errors[0].offset_start));
    const std::string before = content.substr(0, offset);
    const auto line = std::count(before.begin(), before.end(), '\n') + 1;
    const auto lineStart = before.rfind('\n');
    const auto column = lineStart == std::string::npos ? offset + 1 : offset - lineStart;
    return path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
           errors[0].message;
}

float nonNegative(const Json::Value& value, const std::string& path, const std::string& where)
{
    if (!value.isNumeric() || value.asDouble() < 0) {
        throw InputError(path + ": " + where + " must be a number of 0 or more");
    }
    return value.asFloat();
}

}  // namespace

Json::Value readConfigFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw InputError("cannot read the configuration " + path + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();

    Json::Reader reader;
    Json::Value config;
    if (!reader.parse(content, config, false)) {
        throw InputError("the configuration is not valid JSON: " +
                         locatedError(path, content, reader));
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
