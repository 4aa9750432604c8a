#pragma once
// What the site file's "webhooks" list (or --webhook URL) says about each
// receiver of the site's alarm events.

#include "site/SiteLayout.h"

#include <string>
#include <vector>

struct WebhookSettings {
    std::string url;     // http:// or https://, no user or password in it
    std::string caFile;  // empty: the system's certificate authorities
    // Read from "tokenFile"; sent as "Authorization: Bearer ..."; never
    // printed or logged.
    std::string token;
    long queueLimit = 10000;  // events waiting, at most; beyond, the oldest are dropped
    double timeoutSeconds = 10;
    double retryMinSeconds = 1;    // the first wait after a failed delivery
    double retryMaxSeconds = 300;  // the waits double up to this
    bool changeReports = false;    // also post the unit's change reports

    // The URL as it may be shown: without its query, which may hold a key.
    std::string shownUrl() const;
};

// Reads every entry. Files are found relative to `baseDirectory`. Throws
// InputError naming the file, line and member, and what to do.
std::vector<WebhookSettings> readWebhookSettings(const LocatedMember& member,
                                                 const std::string& baseDirectory);

// --webhook URL for a one-unit run: the rest takes its defaults; a
// certificate authority and a token come from the files named by the
// environment variables QUORLAX_WEBHOOK_CA_FILE and QUORLAX_WEBHOOK_TOKEN_FILE.
WebhookSettings webhookSettingsFromUrl(const std::string& url);
