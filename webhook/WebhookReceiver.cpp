/*
 * Runs one delivery thread per receiver. offer() puts payloads into an in-memory deque under
 * mutex_; the thread moves them into the durable queue, posts the front event, and removes it once
 * the receiver answered 2xx. mutex_ guards offered_, state_ and the condition waits, while the
 * queue and the retry fields belong to the thread after start(). When the store fails, events stay
 * in memory and the store is tried again each second. When a post fails, the thread waits
 * retryWait_, which doubles from retryMinSeconds up to retryMaxSeconds.
 */
#include "webhook/WebhookReceiver.h"

#include "site/SqliteHandle.h"
#include "webhook/WebhookPost.h"
#include "webhook/WebhookQueue.h"

#include <algorithm>
#include <cmath>

namespace {

// Events kept in memory, at most, while the store cannot take them.
constexpr long kOfferedLimit = 10000;

// A store that refused is tried again this often.
constexpr auto kStoreRetry = std::chrono::seconds(1);

// A whole number prints without decimals: 300 gives "300 s". Otherwise the trailing zeros of
// to_string's six decimals are cut: 0.25 gives "0.250000", then "0.25 s".
std::string secondsText(double seconds)
{
    if (seconds == std::floor(seconds)) {
        return std::to_string(static_cast<long>(seconds)) + " s";
    }
    std::string text = std::to_string(seconds);
    text.erase(text.find_last_not_of('0') + 1);
    return text + " s";
}

}  // namespace

WebhookReceiver::WebhookReceiver(WebhookSettings settings, const std::string& storePath,
                                 LogSink log)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      store_(std::make_unique<SqliteHandle>(storePath)),
      queue_(std::make_unique<WebhookQueue>(*store_, settings_.url, settings_.queueLimit))
{
    state_.outlet = "webhook";
    state_.receiver = settings_.shownUrl();
    // Counts the events already stored, so events left from the previous run show as waiting at
    // once.
    state_.waiting = queue_->depth();
    retryWait_ = settings_.retryMinSeconds;
    initialiseWebhookPosting();
}

WebhookReceiver::~WebhookReceiver()
{
    stop();
}

void WebhookReceiver::start()
{
    // A second start() while the thread is running does nothing.
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

void WebhookReceiver::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    {
        // It is set under the mutex so the thread cannot test its wait predicate and then miss
        // this notify before it sleeps.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void WebhookReceiver::offer(std::string payload)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        offered_.push_back(std::move(payload));
        ++state_.waiting;
        // The memory bound is the smaller of the two limits. With a queueLimit of 500, the 501st
        // event held in memory pushes out the oldest.
        const long limit = std::min(settings_.queueLimit, kOfferedLimit);
        if (static_cast<long>(offered_.size()) > limit) {
            offered_.pop_front();
            --state_.waiting;
            ++state_.dropped;
        }
    }
    wake_.notify_all();
}

ReceiverDelivery WebhookReceiver::state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void WebhookReceiver::say(const std::string& line)
{
    if (log_)
        log_("webhook: " + state_.receiver + ": " + line);
}

void WebhookReceiver::waitFor(std::chrono::steady_clock::duration wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, wait, [this] { return stopping_.load(); });
}

bool WebhookReceiver::storeOffered()
{
    std::deque<std::string> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // All waiting events are taken at once, so offer() is never held up while the store is
        // written.
        taken.swap(offered_);
    }
    const long droppedBefore = queue_->dropped();
    try {
        while (!taken.empty()) {
            queue_->add(taken.front());
            taken.pop_front();
        }
    } catch (const StoreError& error) {
        if (!storeFailing_) {
            storeFailing_ = true;
            say("the store \"" + store_->path() + "\" cannot be written (" + error.reason() +
                "); events wait in memory until it can be, polling goes on");
        }
    }
    // Drops made by the durable queue's trimming, added to the drops made in memory by offer().
    const long newlyDropped = queue_->dropped() - droppedBefore;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Back in front of what came meanwhile, in order.
        offered_.insert(offered_.begin(), taken.begin(), taken.end());
        state_.waiting = queue_->depth() + static_cast<long>(offered_.size());
        state_.dropped += newlyDropped;
    }
    if (newlyDropped > 0 && !fullSaid_) {
        fullSaid_ = true;
        say("the queue is full (" + std::to_string(settings_.queueLimit) +
            " events); the oldest are dropped and counted until the receiver takes them");
    }
    // Anything left in taken means an add threw before the loop finished.
    if (!taken.empty()) {
        return false;
    }
    if (storeFailing_) {
        storeFailing_ = false;
        say("the store \"" + store_->path() + "\" is written again");
    }
    return true;
}

void WebhookReceiver::delivered()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++state_.delivered;
    state_.lastError.clear();
    state_.lastSuccess = std::chrono::system_clock::now();
}

void WebhookReceiver::failed(const std::string& failure)
{
    long waiting = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++state_.retries;
        state_.lastError = failure;
        waiting = state_.waiting;
    }
    if (!failing_) {
        failing_ = true;
        say("cannot deliver (" + failure + "); " + std::to_string(waiting) +
            (waiting == 1 ? " event waits" : " events wait") +
            " and are tried again, at growing intervals up to " +
            secondsText(settings_.retryMaxSeconds) + ", polling goes on");
    }
}

void WebhookReceiver::run()
{
    WebhookPost poster(settings_, stopping_);
    while (!stopping_) {
        const bool stored = storeOffered();
        if (unremoved_ != 0) {
            try {
                queue_->remove(unremoved_);
                unremoved_ = 0;
            } catch (const StoreError&) {
                // Not posted again meanwhile: nothing is delivered until it is out.
                waitFor(kStoreRetry);
                continue;
            }
        }
        std::optional<QueuedEvent> next;
        try {
            next = queue_->front();
        } catch (const StoreError& error) {
            if (!storeFailing_) {
                storeFailing_ = true;
                say("the store \"" + store_->path() + "\" cannot be read (" + error.reason() +
                    "); its events are delivered when it can be");
            }
        }
        if (!next) {
            std::unique_lock<std::mutex> lock(mutex_);
            // The thread sleeps until an offer or a stop only when everything was stored and the
            // store can be read. Otherwise it wakes each second to try the store again. An empty
            // queue also lets the next overflow be reported afresh.
            if (stored && !storeFailing_) {
                fullSaid_ = false;
                wake_.wait(lock, [this] { return stopping_.load() || !offered_.empty(); });
            } else {
                wake_.wait_for(lock, kStoreRetry, [this] { return stopping_.load(); });
            }
            continue;
        }
        const PostResult result = poster.post(next->payload);
        // A post cut off by stop() is not counted as a failure.
        if (stopping_ && !result.delivered) {
            break;  // the event stays for the next run
        }
        if (!result.delivered) {
            failed(result.failure);
            // Example with minimum 1 and maximum 300: waits of 1, 2, 4 … 256 seconds, then 300
            // seconds each time, until a delivery resets the wait to the minimum.
            waitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(retryWait_)));
            retryWait_ = std::min(retryWait_ * 2, settings_.retryMaxSeconds);
            continue;
        }
        delivered();
        retryWait_ = settings_.retryMinSeconds;
        if (failing_) {
            failing_ = false;
            say("delivered again");
        }
        try {
            queue_->remove(next->id);
        } catch (const StoreError&) {
            // Kept so the next loop removes it before asking for the front again.
            unremoved_ = next->id;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        state_.waiting = queue_->depth() + static_cast<long>(offered_.size());
    }
    // What came last waits in the store for the next run.
    storeOffered();
}
