#pragma once
// A subscriber of the test's own on libmosquitto: collects what arrives,
// and lets the test wait until what it expects has come.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

struct ReceivedMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::chrono::system_clock::time_point received;
};

struct SubscriberOptions {
    std::string clientId;       // empty: a clean session of a fresh ID
    std::string caFile;         // TLS to the broker
    std::string user, password;
};

class TestSubscriber {
public:
    TestSubscriber(int port, const std::vector<std::string>& patterns,
                   SubscriberOptions options = {});
    ~TestSubscriber();

    std::vector<ReceivedMessage> messages() const;
    std::vector<ReceivedMessage> on(const std::string& topic) const;
    // Waits until `done` holds for the messages so far; gives whether it did.
    bool waitFor(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits for at least one message on `topic`, and gives the last.
    std::string waitForLast(const std::string& topic,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));
    void publish(const std::string& topic, const std::string& payload, bool retain = false);
    void clear();

private:
    mosquitto* handle_ = nullptr;
    std::vector<std::string> patterns_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ReceivedMessage> messages_;
    bool subscribed_ = false;
};
