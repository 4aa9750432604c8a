/*
 * Fans each published event out to every subscriber through a queue and thread of its own.
 * publish() pushes a copy into each registered Queue under the registry lock. Each Queue's thread
 * runs deliver(), which waits on the condition variable and calls the handler with the queue's
 * lock released. A full queue drops its oldest event and counts it. Subscription holds its Queue
 * and a weak handle to the SiteEvents, so cancel() unregisters only while the SiteEvents still
 * exists, then closes the queue. The SiteEvents destructor closes any queues still registered.
 */
#include "site/SiteEvents.h"

#include <algorithm>

struct Subscription::Queue {
    SiteEventHandler handler;
    std::size_t capacity = 0;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<SiteEvent> events;
    std::size_t dropped = 0;
    bool closing = false;
    std::thread thread;

    void push(const SiteEvent& event)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Once closing, new events are ignored, so the drain that close() waits for has an
            // end.
            if (closing) {
                return;
            }
            // Capacity is at least 1 (see subscribe), so one pop always makes room. The oldest
            // event goes first, so the newest state is kept.
            if (events.size() >= capacity) {
                events.pop_front();
                ++dropped;
            }
            events.push_back(event);
        }
        ready.notify_one();
    }

    void deliver()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ready.wait(lock, [this] { return closing || !events.empty(); });
            // The wait returns with an empty queue only when closing, so every event queued before
            // close() is delivered before the thread ends.
            if (events.empty()) {
                return;
            }
            SiteEvent event = std::move(events.front());
            events.pop_front();
            // The handler runs unlocked, so push() from a publishing line never waits for a slow
            // handler.
            lock.unlock();
            handler(event);
            lock.lock();
        }
    }

    void close()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
        }
        ready.notify_one();
        // A handler that cancels its own subscription runs on this thread, which cannot join
        // itself, so the thread is detached instead.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else if (thread.joinable()) {
            thread.detach();
        }
    }
};

const char* siteEventName(SiteEventKind kind)
{
    switch (kind) {
    case SiteEventKind::CycleCompleted: return "cycle-completed";
    case SiteEventKind::AlarmRaised: return "alarm-raised";
    case SiteEventKind::AlarmCleared: return "alarm-cleared";
    case SiteEventKind::ChangeReport: return "change-report";
    case SiteEventKind::UnitConnected: return "unit-connected";
    case SiteEventKind::UnitDisconnected: return "unit-disconnected";
    case SiteEventKind::LineSaturated: return "line-saturated";
    case SiteEventKind::LineRecovered: return "line-recovered";
    }
    return "unknown";
}

Subscription& Subscription::operator=(Subscription&& other) noexcept
{
    if (this != &other) {
        // The subscription held before is ended first, so the assignment leaves no orphaned
        // delivery thread.
        cancel();
        queue_ = std::move(other.queue_);
        owner_ = std::move(other.owner_);
    }
    return *this;
}

Subscription::~Subscription() { cancel(); }

std::size_t Subscription::dropped() const
{
    if (!queue_) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(queue_->mutex);
    return queue_->dropped;
}

void Subscription::cancel()
{
    if (!queue_) {
        return;
    }
    // The weak handle is expired once the SiteEvents destructor has reset `self_`; then the queue
    // was already taken out of the registry there.
    if (auto owner = owner_.lock()) {
        (*owner)->remove(queue_);
    }
    queue_->close();
    queue_.reset();
}

SiteEvents::SiteEvents() : self_(std::make_shared<SiteEvents*>(this)) {}

// The queues are swapped out under the lock but closed after it is released, since closing joins
// threads whose handlers may still be running.
SiteEvents::~SiteEvents()
{
    std::vector<std::shared_ptr<Subscription::Queue>> queues;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queues.swap(queues_);
    }
    self_.reset();
    for (auto& queue : queues) {
        queue->close();
    }
}

Subscription SiteEvents::subscribe(SiteEventHandler handler, std::size_t capacity)
{
    auto queue = std::make_shared<Subscription::Queue>();
    queue->handler = std::move(handler);
    // A capacity of 0 is raised to 1, so push() always has room after dropping one event.
    queue->capacity = std::max<std::size_t>(capacity, 1);
    Subscription::Queue* raw = queue.get();
    // The thread starts before the queue is registered, so it only waits until the first publish
    // reaches it.
    queue->thread = std::thread([raw] { raw->deliver(); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queues_.push_back(queue);
    }
    Subscription subscription;
    subscription.queue_ = queue;
    subscription.owner_ = self_;
    return subscription;
}

void SiteEvents::publish(const SiteEvent& event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The registry lock is held across all pushes, so every subscriber sees the events in the same
    // published order. Each push takes its queue's lock only briefly.
    for (auto& queue : queues_) {
        queue->push(event);
    }
}

void SiteEvents::remove(const std::shared_ptr<Subscription::Queue>& queue)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.erase(std::remove(queues_.begin(), queues_.end(), queue), queues_.end());
}
