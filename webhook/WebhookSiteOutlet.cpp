/*
 * Fans site events out to one WebhookReceiver per configured receiver, all sharing one store path
 * and log sink. start() starts every receiver's thread and then subscribes to the site's events.
 * stop() cancels the subscription before it joins the receivers. handle() builds the JSON payload
 * once per event and offers it to each receiver that takes that kind of event.
 */
#include "webhook/WebhookSiteOutlet.h"

#include "site/Site.h"
#include "site/UnitPayloads.h"

WebhookSiteOutlet::WebhookSiteOutlet(Site& site, std::vector<WebhookSettings> receivers,
                                     const std::string& storePath, WebhookReceiver::LogSink log)
    : site_(site)
{
    for (WebhookSettings& settings : receivers) {
        receivers_.push_back(
            std::make_unique<WebhookReceiver>(std::move(settings), storePath, log));
    }
}

WebhookSiteOutlet::~WebhookSiteOutlet()
{
    stop();
}

void WebhookSiteOutlet::start()
{
    for (auto& receiver : receivers_) {
        receiver->start();
    }
    subscription_ = site_.events().subscribe([this](const SiteEvent& event) { handle(event); });
}

void WebhookSiteOutlet::stop()
{
    subscription_.cancel();  // hands on what it still holds first
    for (auto& receiver : receivers_) {
        receiver->stop();
    }
}

std::vector<ReceiverDelivery> WebhookSiteOutlet::statistics() const
{
    std::vector<ReceiverDelivery> states;
    for (const auto& receiver : receivers_) {
        states.push_back(receiver->state());
    }
    return states;
}

void WebhookSiteOutlet::handle(const SiteEvent& event)
{
    // Alarm events go to every receiver. Change reports go only to receivers with changeReports
    // set, and all other kinds are ignored.
    const bool alarm =
        event.kind == SiteEventKind::AlarmRaised || event.kind == SiteEventKind::AlarmCleared;
    if (!alarm && event.kind != SiteEventKind::ChangeReport) {
        return;
    }
    const std::optional<std::string> payload = siteEventPayload(event);
    // An event with no payload is offered to no receiver.
    if (!payload) {
        return;
    }
    for (auto& receiver : receivers_) {
        if (alarm || receiver->settings().changeReports) {
            receiver->offer(*payload);
        }
    }
}
