#pragma once
// One HTTP POST of a JSON event to a receiver, with libcurl: HTTPS checked
// against the system's certificate authorities (or the receiver's caFile),
// a bearer token when one is set, no redirects followed, a time-out. One
// object per delivery thread; it keeps its connection for the next post.

#include "webhook/WebhookSettings.h"

#include <atomic>
#include <string>

struct PostResult {
    bool delivered = false;  // the receiver answered 2xx
    long status = 0;         // the HTTP status, 0 when none came
    std::string failure;     // why not, for people; empty when delivered
};

class WebhookPost {
public:
    // `stop` ends a post in progress at once (it then fails).
    WebhookPost(const WebhookSettings& settings, const std::atomic<bool>& stop);
    ~WebhookPost();
    WebhookPost(const WebhookPost&) = delete;
    WebhookPost& operator=(const WebhookPost&) = delete;

    PostResult post(const std::string& payload);

private:
    const WebhookSettings& settings_;
    const std::atomic<bool>& stop_;
    void* curl_ = nullptr;
    void* headers_ = nullptr;
    std::string errorText_;  // the library's own words for the last failure
};

// Once per program, before any delivery thread starts.
void initialiseWebhookPosting();
