#pragma once
// The SNMP outlet of a running site: serves QUORLAX-MIB from the site's
// snapshots and turns the site's alarm and availability events into
// notifications. All of Net-SNMP runs on the outlet's own thread; the
// site's events reach it through a queue.

#include "snmp/SnmpEngine.h"
#include "snmp/SnmpSettings.h"
#include "site/ReceiverDelivery.h"
#include "site/SiteEvents.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Site;

struct SnmpStatistics {
    long notifications = 0;   // events notified (each to every receiver)
    long informsWaiting = 0;  // stored, not yet acknowledged
    long informsDropped = 0;  // dropped from a full queue
    long eventsLost = 0;      // events the outlet's queue lost
    std::vector<SnmpEngine::ReceiverState> receivers;
    // Each receiver as the statistics, /metrics and the status page show
    // every outlet's receivers.
    std::vector<ReceiverDelivery> deliveries;
};

class SnmpSiteOutlet {
public:
    using LogSink = std::function<void(const std::string& line)>;

    // Starts the outlet's thread and the agent on it. `storePath` (empty:
    // none) keeps the informs until they are acknowledged. Throws
    // SnmpSettingsError when the agent cannot listen, StoreError when the
    // store cannot be opened.
    SnmpSiteOutlet(Site& site, SnmpSettings settings, std::string storePath, LogSink log);
    ~SnmpSiteOutlet();
    SnmpSiteOutlet(const SnmpSiteOutlet&) = delete;
    SnmpSiteOutlet& operator=(const SnmpSiteOutlet&) = delete;

    // Before the site starts, so no event is missed.
    void start();
    // Notifies what is still queued, then ends the thread.
    void stop();
    SnmpStatistics statistics() const;

private:
    void run(const std::function<void(std::exception_ptr)>& ready);
    void queueEvent(const SiteEvent& event);
    void handle(SnmpEngine& engine, const SiteEvent& event);
    const MibTree& tree();

    Site& site_;
    SnmpSettings settings_;
    std::string storePath_;
    LogSink log_;
    std::chrono::steady_clock::time_point started_;
    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    Subscription subscription_;

    std::mutex mutex_;  // guards events_
    std::deque<SiteEvent> events_;

    // The outlet's thread only.
    struct State;
    std::unique_ptr<State> state_;

    mutable std::mutex statisticsMutex_;
    SnmpStatistics statistics_;
};
