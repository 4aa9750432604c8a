/*
 * Builds a site's MQTT outlet from its layout. Settings come from the --mqtt URL when one is
 * given, and otherwise from the site file's mqtt member; when neither names a broker, no outlet is
 * made. makeMqttOutlet then requires a history path, because the outbox lives in that store. It
 * hands the settings, each unit's writable registers and the two callbacks on to MqttSiteOutlet.
 */
#include "mqtt/MqttOutletSetup.h"

#include "site/Site.h"

#include <filesystem>
#include <unistd.h>

namespace {

// A site publishes under its own name; a one-unit run (no site file) under
// the machine's, so controllers sharing a broker keep apart.
std::string publishingName(const SiteLayout& layout)
{
    // A non-empty path means a site file was read, so its own name is used as it stands.
    if (!layout.path.empty()) {
        return layout.name;
    }
    // gethostname gets one byte less than the buffer, and the zero-filled array keeps that last
    // byte as a terminator even when a long name is cut.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return layout.name;
    }
    return name;
}

}  // namespace

std::optional<MqttSettings> mqttSettingsOfSite(const SiteLayout& layout,
                                               const std::string& urlOption)
{
    // The option takes precedence: a given URL is used even when the site file also names a
    // broker.
    if (!urlOption.empty()) {
        try {
            return mqttSettingsFromUrl(urlOption, publishingName(layout));
        } catch (const MqttSettingsError& error) {
            // The message is thrown again with the option's name in front, so the user knows the
            // URL, not the site file, is at fault.
            throw MqttSettingsError(std::string("--mqtt: ") + error.what());
        }
    }
    if (layout.mqtt.isNull()) {
        return std::nullopt;
    }
    // The site file's own directory is passed on; with no site file the path is empty, and so is
    // this directory.
    const std::string directory = std::filesystem::path(layout.path).parent_path().string();
    // When the layout records no place for the member, "mqtt" is passed instead.
    return readMqttSettings(layout.mqtt, layout.mqttPlace.empty() ? "mqtt" : layout.mqttPlace,
                            layout.name, directory);
}

std::map<unsigned, std::set<int>> writableRegisters(const SiteLayout& layout)
{
    std::map<unsigned, std::set<int>> writable;
    for (const LineLayout& line : layout.lines) {
        for (const UnitLayout& unit : line.units) {
            // Units without writable registers get no entry, and a later unit with the same data
            // ID replaces an earlier one's set.
            if (!unit.writable.empty()) {
                writable[unit.dataId] = unit.writable;
            }
        }
    }
    return writable;
}

std::unique_ptr<MqttSiteOutlet> makeMqttOutlet(Site& site, const std::string& urlOption,
                                               MqttPublisher::LogSink log,
                                               MqttPublisher::RecordDocument recordDocument)
{
    std::optional<MqttSettings> settings = mqttSettingsOfSite(site.layout(), urlOption);
    if (!settings) {
        return nullptr;
    }
    if (site.layout().historyPath.empty()) {
        // Without a store an event's number would start again at 1 after a
        // restart, and events waiting for the broker would be lost.
        throw MqttSettingsError("MQTT keeps its events in the history store, and this run has "
                                "none: give --history FILE");
    }
    return std::make_unique<MqttSiteOutlet>(site, std::move(*settings), site.layout().historyPath,
                                            writableRegisters(site.layout()), std::move(log),
                                            std::move(recordDocument));
}
