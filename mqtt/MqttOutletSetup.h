#pragma once
// The MQTT outlet of a site as the program makes it: settings from the site
// file's "mqtt" member or from --mqtt URL, the writable registers from the
// units, the outbox in the site's history store.

#include "mqtt/MqttSiteOutlet.h"
#include "site/SiteLayout.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

class Site;

// None when neither the site file nor `urlOption` (--mqtt, a one-unit
// run, named after this machine) names a broker. Throws MqttSettingsError
// naming the member or option and what to do.
std::optional<MqttSettings> mqttSettingsOfSite(const SiteLayout& layout,
                                               const std::string& urlOption);

// Per data ID, the registers the site file lets commands write.
std::map<unsigned, std::set<int>> writableRegisters(const SiteLayout& layout);

// Null when the site publishes nothing. Throws MqttSettingsError, or
// StoreError when the outbox cannot be opened.
// With `recordDocument`, the history's readings are published too.
std::unique_ptr<MqttSiteOutlet> makeMqttOutlet(Site& site, const std::string& urlOption,
                                               MqttPublisher::LogSink log,
                                               MqttPublisher::RecordDocument recordDocument = {});
