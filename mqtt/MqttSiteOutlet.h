#pragma once
// The MQTT outlet of a running site: subscribes to the site's events,
// publishes each unit's state, alarms, availability and events, and carries
// commands to the site's write queue. Reads only snapshots and events.

#include "mqtt/MqttPublisher.h"
#include "site/SiteEvents.h"

#include <map>
#include <memory>
#include <set>
#include <string>

class Site;

class MqttSiteOutlet {
public:
    // `writable`: per data ID, the registers commands may write; with
    // `recordDocument` the history's readings are published too. Throws
    // StoreError, HistoryStoreError or MqttSettingsError.
    MqttSiteOutlet(Site& site, MqttSettings settings, const std::string& storePath,
                   std::map<unsigned, std::set<int>> writable, MqttPublisher::LogSink log,
                   MqttPublisher::RecordDocument recordDocument = {});
    ~MqttSiteOutlet();

    // Before the site starts, so no event is missed.
    void start();
    void stop();
    // After the site took a changed site file: its units now, and what each
    // may have written (a change of that is logged: the site itself sees
    // none).
    void siteReloaded(std::map<unsigned, std::set<int>> writable);
    MqttStatistics statistics() const { return publisher_->statistics(); }

private:
    void handle(const SiteEvent& event);
    void setAvailability(unsigned dataId, bool online);

    Site& site_;
    std::unique_ptr<MqttPublisher> publisher_;
    Subscription subscription_;
    // The active alarms last published, per unit (the subscription's thread).
    std::map<unsigned, std::string> lastAlarms_;
    std::map<unsigned, bool> lastOnline_;
    std::map<unsigned, std::set<int>> writable_;
    MqttPublisher::LogSink log_;
};
