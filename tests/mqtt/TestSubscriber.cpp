/*
 * Wraps a libmosquitto client whose network thread runs the callbacks, with `this` as the user
 * data. Arriving messages are appended under mutex_, and arrived_ is notified, which the test
 * thread waits on in waitFor. The connect callback subscribes, so a reconnect subscribes again.
 * The constructor blocks until a subscription is acknowledged or 10 s pass.
 */
#include "TestSubscriber.h"

#include <mosquitto.h>
#include <stdexcept>

TestSubscriber::TestSubscriber(int port, const std::vector<std::string>& patterns,
                               SubscriberOptions options)
    : patterns_(patterns)
{
    mosquitto_lib_init();
    // An empty client ID passes a null ID, which libmosquitto accepts only with a clean session,
    // so `clean` covers both.
    const bool clean = options.clientId.empty();
    handle_ = mosquitto_new(clean ? nullptr : options.clientId.c_str(), clean, this);
    if (!options.user.empty()) {
        mosquitto_username_pw_set(handle_, options.user.c_str(), options.password.c_str());
    }
    if (!options.caFile.empty()) {
        mosquitto_tls_set(handle_, options.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    // Runs on every successful connect, reconnects included; a refused connect (non-zero code)
    // subscribes to nothing.
    mosquitto_connect_callback_set(handle_, [](mosquitto* handle, void* self, int code) {
        auto& subscriber = *static_cast<TestSubscriber*>(self);
        if (code != 0) {
            return;
        }
        for (const auto& pattern : subscriber.patterns_) {
            mosquitto_subscribe(handle, nullptr, pattern.c_str(), 1);
        }
    });
    // Any acknowledgement sets subscribed_, so with several patterns the constructor may return
    // after the first one.
    mosquitto_subscribe_callback_set(
        handle_, [](mosquitto*, void* self, int, int, const int*) {
            auto& subscriber = *static_cast<TestSubscriber*>(self);
            std::lock_guard<std::mutex> lock(subscriber.mutex_);
            subscriber.subscribed_ = true;
            subscriber.arrived_.notify_all();
        });
    mosquitto_message_callback_set(
        handle_, [](mosquitto*, void* self, const mosquitto_message* message) {
            auto& subscriber = *static_cast<TestSubscriber*>(self);
            std::lock_guard<std::mutex> lock(subscriber.mutex_);
            // The payload is copied by its length, not as a C string, so zero bytes survive.
            subscriber.messages_.push_back(
                {message->topic,
                 std::string(static_cast<const char*>(message->payload),
                             static_cast<std::size_t>(message->payloadlen)),
                 message->retain, std::chrono::system_clock::now()});
            subscriber.arrived_.notify_all();
        });
    mosquitto_reconnect_delay_set(handle_, 1, 1, false);
    // The connect call blocks. On failure the handle is destroyed here, because the destructor
    // does not run when a constructor throws.
    if (mosquitto_connect(handle_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(handle_);
        throw std::runtime_error("test subscriber cannot connect to port " + std::to_string(port));
    }
    mosquitto_loop_start(handle_);
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait's result is ignored: after 10 s the constructor returns even without an
    // acknowledgement.
    arrived_.wait_for(lock, std::chrono::seconds(10), [this] { return subscribed_; });
}

TestSubscriber::~TestSubscriber()
{
    // Disconnecting first lets loop_stop(false) wait for the thread to end on its own instead of
    // forcing it.
    mosquitto_disconnect(handle_);
    mosquitto_loop_stop(handle_, false);
    mosquitto_destroy(handle_);
}

// Returns a copy taken under the lock, so callers can iterate while callbacks keep appending.
std::vector<ReceivedMessage> TestSubscriber::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

// Matches the topic exactly; wildcards in `topic` are not expanded.
std::vector<ReceivedMessage> TestSubscriber::on(const std::string& topic) const
{
    std::vector<ReceivedMessage> found;
    for (const auto& message : messages()) {
        if (message.topic == topic) found.push_back(message);
    }
    return found;
}

bool TestSubscriber::waitFor(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                             std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // `done` runs with mutex_ held and callbacks blocked, so it must not call messages() or on(),
    // which lock the same non-recursive mutex.
    return arrived_.wait_for(lock, limit, [&] { return done(messages_); });
}

std::string TestSubscriber::waitForLast(const std::string& topic, std::chrono::milliseconds limit)
{
    std::string last;
    // `last` is rewritten on each check. An empty payload counts as nothing arrived, and on
    // timeout the result is empty.
    waitFor(
        [&](const std::vector<ReceivedMessage>& messages) {
            for (const auto& message : messages) {
                if (message.topic == topic) last = message.payload;
            }
            return !last.empty();
        },
        limit);
    return last;
}

void TestSubscriber::publish(const std::string& topic, const std::string& payload, bool retain)
{
    // Publishes at QoS 1; the result code is ignored.
    mosquitto_publish(handle_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
}

void TestSubscriber::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}
