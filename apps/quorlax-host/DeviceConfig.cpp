#include "DeviceConfig.h"

#include "HostError.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <json/reader.h>
#include <memory>
#include <regex>
#include <sstream>

namespace {

// The reader's messages start each error with "* Line L, Column C"; turn
// them into "FILE:L:C: what" lines.
std::string locatedErrors(const std::string& path, const std::string& errors)
{
    static const std::regex kLocation(R"(\* Line (\d+), Column (\d+)\s*\n\s*([^\n]*))");
    std::string out;
    for (auto it = std::sregex_iterator(errors.begin(), errors.end(), kLocation);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& match = *it;
        if (!out.empty()) {
            out += "\n";
        }
        out += path + ":" + match[1].str() + ":" + match[2].str() + ": " + match[3].str();
    }
    return out.empty() ? path + ": " + errors : out;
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

    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value config;
    std::string errors;
    if (!reader->parse(content.data(), content.data() + content.size(), &config, &errors)) {
        throw InputError("the configuration is not valid JSON: " +
                         locatedErrors(path, errors));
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
