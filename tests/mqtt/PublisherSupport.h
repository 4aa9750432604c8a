#pragma once
// A publisher under test with its log collected, and helpers to read what
// a subscriber received.

#include "TestSubscriber.h"
#include "mqtt/MqttPublisher.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CollectedLog {
public:
    MqttPublisher::LogSink sink();
    std::vector<std::string> lines() const;
    std::string text() const;
    // Lines that contain `part`.
    int count(const std::string& part) const;

private:
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

// Plain settings for a broker URL, reconnecting within a second.
MqttSettings testSettings(const std::string& url, const std::string& baseTopic = "test/site");

// Polls `condition` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// The "seq" of each message on `topic`, in the order they arrived.
std::vector<long> sequencesOn(const std::vector<ReceivedMessage>& messages,
                              const std::string& topic);
// The sequence with later repeats left out (QoS 1 may deliver twice).
std::vector<long> withoutRepeats(const std::vector<long>& sequences);
std::vector<long> range(long first, long last);
