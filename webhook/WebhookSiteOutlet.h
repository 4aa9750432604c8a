#pragma once
// The webhook outlet of a running site: posts each alarm event (and, where
// a receiver asks for them, change reports) to every configured receiver,
// as the same JSON text MQTT publishes on a unit's events topic. Reads only
// the site's events; each receiver delivers on its own thread.

#include "site/ReceiverDelivery.h"
#include "site/SiteEvents.h"
#include "webhook/WebhookReceiver.h"

#include <memory>
#include <vector>

class Site;

class WebhookSiteOutlet {
public:
    // Opens each receiver's queue in the store at `storePath`. Throws
    // StoreError.
    WebhookSiteOutlet(Site& site, std::vector<WebhookSettings> receivers,
                      const std::string& storePath, WebhookReceiver::LogSink log);
    ~WebhookSiteOutlet();

    // Before the site starts, so no event is missed.
    void start();
    // After the site stopped: events still on their way are stored for the
    // next run.
    void stop();
    std::vector<ReceiverDelivery> statistics() const;

private:
    void handle(const SiteEvent& event);

    Site& site_;
    std::vector<std::unique_ptr<WebhookReceiver>> receivers_;
    Subscription subscription_;
};
