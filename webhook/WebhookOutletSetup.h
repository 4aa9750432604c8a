#pragma once
// Which webhook receivers a run has: --webhook URL (a one-unit run) or the
// site file's "webhooks" list.

#include "webhook/WebhookSiteOutlet.h"

#include <memory>
#include <string>
#include <vector>

class Site;
struct SiteLayout;

// Throws InputError naming what is wrong and where.
std::vector<WebhookSettings> webhookSettingsOfSite(const SiteLayout& layout,
                                                   const std::vector<std::string>& urlOptions);

// Null when the run has no receiver. Throws InputError (settings, or no
// history store to keep the queues in) or StoreError.
std::unique_ptr<WebhookSiteOutlet> makeWebhookOutlet(Site& site,
                                                     const std::vector<std::string>& urlOptions,
                                                     WebhookReceiver::LogSink log);
