#pragma once
// The SNMP outlet of a site as the program makes it: settings from the
// site file's "snmp" member or a one-unit run's options, informs and
// notification numbers in the site's history store.

#include "snmp/SnmpSiteOutlet.h"

#include <memory>
#include <optional>

// None when neither the site file nor the options ask for SNMP. Throws
// SnmpSettingsError naming the member or option and what to do.
std::optional<SnmpSettings> snmpSettingsOfSite(const SiteLayout& layout,
                                               const SnmpOptions& options);

// Null when the site has no SNMP. Throws SnmpSettingsError, or StoreError.
std::unique_ptr<SnmpSiteOutlet> makeSnmpOutlet(Site& site, const SnmpOptions& options,
                                               SnmpSiteOutlet::LogSink log);

// One line for the statistics table, and the members of --stats-json.
std::string snmpStatisticsLine(const SnmpStatistics& statistics);
Json::Value snmpStatisticsJson(const SnmpStatistics& statistics);
