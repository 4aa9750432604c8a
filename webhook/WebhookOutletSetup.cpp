/*
 * Chooses the webhook receivers for a run and builds the outlet that posts to them. URL options
 * from the command line take the place of the site file's "webhooks" member, which is otherwise
 * read using the site file's directory. makeWebhookOutlet returns null when there are no
 * receivers, and refuses a run that has receivers but no history store.
 */
#include "webhook/WebhookOutletSetup.h"

#include "site/Site.h"
#include "wire/HostError.h"

#include <filesystem>

std::vector<WebhookSettings> webhookSettingsOfSite(const SiteLayout& layout,
                                                   const std::vector<std::string>& urlOptions)
{
    // Command-line URLs replace the site's member entirely; they are not added to it.
    if (!urlOptions.empty()) {
        std::vector<WebhookSettings> receivers;
        for (const std::string& url : urlOptions) {
            receivers.push_back(webhookSettingsFromUrl(url));
        }
        return receivers;
    }
    const std::string directory = std::filesystem::path(layout.path).parent_path().string();
    return readWebhookSettings(layout.webhooks, directory);
}

std::unique_ptr<WebhookSiteOutlet> makeWebhookOutlet(Site& site,
                                                     const std::vector<std::string>& urlOptions,
                                                     WebhookReceiver::LogSink log)
{
    std::vector<WebhookSettings> receivers = webhookSettingsOfSite(site.layout(), urlOptions);
    if (receivers.empty()) {
        return nullptr;
    }
    // Checked only once receivers exist, so a run without webhooks needs no store.
    if (site.layout().historyPath.empty()) {
        // Without a store, events waiting for a receiver would be lost at a
        // restart, and their numbers would start again at 1.
        throw InputError(
            "webhooks keep their events in the history store, and this run has "
            "none: give --history FILE");
    }
    return std::make_unique<WebhookSiteOutlet>(site, std::move(receivers),
                                               site.layout().historyPath, std::move(log));
}
