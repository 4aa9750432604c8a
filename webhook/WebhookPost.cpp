/*
 * Wraps one libcurl easy handle that the constructor sets up once for POSTing JSON to one receiver
 * URL. post() only swaps in the body and runs the transfer, so the handle and its open connection
 * carry over from one post to the next. The stop flag reaches curl through the progress callback,
 * which aborts a transfer once the flag reads true. initialiseWebhookPosting makes the library's
 * global setup happen only once.
 */
#include "webhook/WebhookPost.h"

#include <curl/curl.h>

#include <mutex>

namespace {

// Response bodies are thrown away. Returning the full byte count tells curl every byte was taken,
// so the transfer goes on and does not fail as a short write.
std::size_t discardBody(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

// A non-zero return makes curl abort at its next progress call, so a post ends soon after stop is
// set, even while waiting on the network; curl_easy_perform then returns an error.
int abortWhenStopping(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

CURL* handleOf(void* curl)
{
    return static_cast<CURL*>(curl);
}

}  // namespace

void initialiseWebhookPosting()
{
    // call_once keeps the global init to one run even when several delivery threads build posters
    // at the same moment.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

WebhookPost::WebhookPost(const WebhookSettings& settings, const std::atomic<bool>& stop)
    : settings_(settings), stop_(stop)
{
    initialiseWebhookPosting();
    CURL* curl = curl_easy_init();
    curl_ = curl;
    // With no handle, curl_ and headers_ stay null: post() reports a failure, and the destructor's
    // cleanup calls accept null.
    if (curl == nullptr) {
        return;
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // Without it, curl waits for a "100 Continue" before a larger body.
    headers = curl_slist_append(headers, "Expect:");
    if (!settings_.token.empty()) {
        headers = curl_slist_append(headers, ("Authorization: Bearer " + settings_.token).c_str());
    }
    headers_ = headers;
    // curl writes its own message into this buffer of CURL_ERROR_SIZE bytes. The buffer must live
    // as long as the handle, so it is a member.
    errorText_.assign(CURL_ERROR_SIZE + 1, '\0');
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText_.data());
    curl_easy_setopt(curl, CURLOPT_URL, settings_.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Only http and https are allowed. A 3xx answer is not followed; it comes back as a status
    // that post() counts as failed.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Curl runs on delivery threads, and this stops it from using signals for its time-outs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Seconds become milliseconds: a timeoutSeconds of 0.1 gives 100 ms. The same limit bounds
    // both the whole transfer and the connect.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeoutSeconds * 1000));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.timeoutSeconds * 1000));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.caFile.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "quorlax-host");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    // The transfer-info callback below is only called when progress is switched on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop_));
}

WebhookPost::~WebhookPost()
{
    curl_slist_free_all(static_cast<curl_slist*>(headers_));
    curl_easy_cleanup(handleOf(curl_));
}

PostResult WebhookPost::post(const std::string& payload)
{
    PostResult result;
    CURL* curl = handleOf(curl_);
    if (curl == nullptr) {
        result.failure = "the HTTP library could not be set up";
        return result;
    }
    // The size is given explicitly, so curl sends exactly payload.size() bytes and does not look
    // for a terminating zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    // The buffer is cleared first so that an earlier transfer's message is not reported for this
    // one.
    errorText_[0] = '\0';
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        const std::string detail = errorText_.c_str();
        // Curl's detailed text is preferred; the generic text for the code is used when curl wrote
        // none.
        result.failure = detail.empty() ? curl_easy_strerror(code) : detail;
        return result;
    }
    // A transfer that completed can still carry any status. 204 counts as delivered, while 500
    // gives "answered HTTP 500".
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.delivered = result.status >= 200 && result.status < 300;
    if (!result.delivered) {
        result.failure = "answered HTTP " + std::to_string(result.status);
    }
    return result;
}
