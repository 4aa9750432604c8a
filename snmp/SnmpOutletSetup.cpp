/*
 * Turns a site's SNMP configuration into an outlet and reports the outlet's counters.
 * snmpSettingsOfSite picks where the settings come from. makeSnmpOutlet checks that informs have a
 * history store before it builds the SnmpSiteOutlet. The two statistics functions render the same
 * SnmpStatistics, once as a text line and once as a JSON object.
 */
#include "snmp/SnmpOutletSetup.h"

#include "site/Site.h"

#include <filesystem>

std::optional<SnmpSettings> snmpSettingsOfSite(const SiteLayout& layout,
                                               const SnmpOptions& options)
{
    // Command-line options take precedence over the site file: if any of --snmp, --snmp-agentx,
    // --snmp-trap or --snmp-inform is given, the "snmp" member is not read at all.
    if (!options.empty()) {
        return snmpSettingsFromOptions(options);
    }
    if (!layout.snmp.present()) {
        return std::nullopt;
    }
    // Relative pass-phrase file names are resolved against the site file's directory; a layout
    // path of "/etc/q/site.json" gives "/etc/q".
    const std::string directory = std::filesystem::path(layout.path).parent_path().string();
    return readSnmpSettings(layout.snmp, directory);
}

std::unique_ptr<SnmpSiteOutlet> makeSnmpOutlet(Site& site, const SnmpOptions& options,
                                               SnmpSiteOutlet::LogSink log)
{
    std::optional<SnmpSettings> settings = snmpSettingsOfSite(site.layout(), options);
    if (!settings) {
        return nullptr;
    }
    // This is checked before the outlet is built, so a run with informs but no history store fails
    // at start with this message.
    if (settings->sendsInforms() && site.layout().historyPath.empty()) {
        throw SnmpSettingsError("SNMP informs wait in the history store until they are "
                                "acknowledged, and this run has none: give --history FILE");
    }
    return std::make_unique<SnmpSiteOutlet>(site, std::move(*settings), site.layout().historyPath,
                                            std::move(log));
}

std::string snmpStatisticsLine(const SnmpStatistics& statistics)
{
    std::string line = "snmp: " + std::to_string(statistics.notifications) + " notifications";
    if (statistics.informsWaiting > 0 || statistics.informsDropped > 0) {
        line += ", " + std::to_string(statistics.informsWaiting) + " informs waiting, " +
                std::to_string(statistics.informsDropped) + " dropped";
    }
    for (const auto& receiver : statistics.receivers) {
        line += "; " + receiver.key + ": " + std::to_string(receiver.sent) + " delivered";
        if (receiver.attempts > 0) {
            line += ", " + std::to_string(receiver.attempts) + " retried";
        }
    }
    if (statistics.eventsLost > 0) {
        line += "; " + std::to_string(statistics.eventsLost) + " events lost";
    }
    return line + "\n";
}

Json::Value snmpStatisticsJson(const SnmpStatistics& statistics)
{
    Json::Value object(Json::objectValue);
    // Unlike the text line, every counter is always present; a receiver's sent and attempts appear
    // as "delivered" and "retried".
    object["notifications"] = static_cast<Json::Int64>(statistics.notifications);
    object["informsWaiting"] = static_cast<Json::Int64>(statistics.informsWaiting);
    object["informsDropped"] = static_cast<Json::Int64>(statistics.informsDropped);
    object["eventsLost"] = static_cast<Json::Int64>(statistics.eventsLost);
    Json::Value receivers(Json::arrayValue);
    for (const auto& receiver : statistics.receivers) {
        Json::Value entry(Json::objectValue);
        entry["receiver"] = receiver.key;
        entry["delivered"] = static_cast<Json::Int64>(receiver.sent);
        entry["retried"] = static_cast<Json::Int64>(receiver.attempts);
        entry["waiting"] = receiver.waiting;
        receivers.append(entry);
    }
    object["receivers"] = receivers;
    return object;
}
