#pragma once
// One webhook receiver and its delivery thread: events offered to it wait
// in its durable queue and are posted one at a time, oldest first; a failed
// post is tried again after a wait that doubles up to the receiver's
// maximum. A slow or absent receiver holds up only its own thread.

#include "site/ReceiverDelivery.h"
#include "webhook/WebhookSettings.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class SqliteHandle;
class WebhookQueue;

class WebhookReceiver {
public:
    using LogSink = std::function<void(const std::string& line)>;

    // Opens the receiver's queue in the store at `storePath`. Throws
    // StoreError.
    WebhookReceiver(WebhookSettings settings, const std::string& storePath, LogSink log);
    ~WebhookReceiver();
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    void start();
    // Ends a post in progress; what waits stays in the store for the next run.
    void stop();

    // Never blocks: the event waits in memory until the thread stores it.
    void offer(std::string payload);
    const WebhookSettings& settings() const { return settings_; }
    ReceiverDelivery state() const;

private:
    void run();
    // Moves what waits in memory to the store; false when the store refused.
    bool storeOffered();
    void delivered();
    void failed(const std::string& failure);
    void say(const std::string& line);
    void waitFor(std::chrono::steady_clock::duration wait);

    WebhookSettings settings_;
    LogSink log_;
    std::unique_ptr<SqliteHandle> store_;
    std::unique_ptr<WebhookQueue> queue_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> offered_;  // not yet stored
    ReceiverDelivery state_;

    // The delivery thread's own.
    double retryWait_ = 0;
    bool failing_ = false;  // said once per outage
    bool storeFailing_ = false;
    bool fullSaid_ = false;
    std::int64_t unremoved_ = 0;  // delivered, not yet taken out of the store
};
