#pragma once
// Hands the site's events to its subscribers. Each subscriber has its own
// bounded queue and its own delivery thread: publishing never blocks, and
// a slow subscriber loses its own oldest events (counted), nobody else's.

#include "site/SiteEvent.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using SiteEventHandler = std::function<void(const SiteEvent&)>;

class SiteEvents;

// Ends the subscription when destroyed: events still queued are delivered
// first, then the delivery thread ends.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

    // Events this subscriber lost because its queue was full.
    std::size_t dropped() const;
    void cancel();

private:
    friend class SiteEvents;
    struct Queue;
    std::shared_ptr<Queue> queue_;
    std::weak_ptr<SiteEvents*> owner_;
};

class SiteEvents {
public:
    static constexpr std::size_t kDefaultCapacity = 1024;

    SiteEvents();
    ~SiteEvents();
    SiteEvents(const SiteEvents&) = delete;
    SiteEvents& operator=(const SiteEvents&) = delete;

    // `handler` runs on the subscription's own thread, one event at a time,
    // in the order they were published.
    Subscription subscribe(SiteEventHandler handler, std::size_t capacity = kDefaultCapacity);
    // Never blocks on a subscriber.
    void publish(const SiteEvent& event);

private:
    friend class Subscription;
    void remove(const std::shared_ptr<Subscription::Queue>& queue);

    std::mutex mutex_;
    std::vector<std::shared_ptr<Subscription::Queue>> queues_;
    std::shared_ptr<SiteEvents*> self_;
};
