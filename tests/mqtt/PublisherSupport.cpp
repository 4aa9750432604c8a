/*
 * Shared helpers for publisher tests. CollectedLog gathers log lines through a sink that other
 * threads may call. testSettings builds settings that reconnect quickly. eventually polls a
 * condition, and sequencesOn, withoutRepeats and range turn received event messages into lists of
 * numbers that can be compared.
 */
#include "PublisherSupport.h"

#include "JsonText.h"

#include <set>
#include <thread>

MqttPublisher::LogSink CollectedLog::sink()
{
    // Copies of the shared pointers are captured, so the sink stays valid even if the CollectedLog
    // dies first; the mutex guards pushes from the publisher's threads.
    return [mutex = mutex_, lines = lines_](const std::string& line) {
        std::lock_guard<std::mutex> lock(*mutex);
        lines->push_back(line);
    };
}

std::vector<std::string> CollectedLog::lines() const
{
    std::lock_guard<std::mutex> lock(*mutex_);
    // The copy is taken under the lock, so text and count work on a snapshot.
    return *lines_;
}

std::string CollectedLog::text() const
{
    std::string text;
    for (const auto& line : lines()) {
        text += line + "\n";
    }
    return text;
}

int CollectedLog::count(const std::string& part) const
{
    int found = 0;
    for (const auto& line : lines()) {
        found += line.find(part) != std::string::npos ? 1 : 0;
    }
    return found;
}

MqttSettings testSettings(const std::string& url, const std::string& baseTopic)
{
    MqttSettings settings = mqttSettingsFromUrl(url, "test");
    settings.baseTopic = baseTopic;
    settings.reconnectMaxSeconds = 1;
    settings.clientId = "quorlax-test-publisher";
    return settings;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The deadline is checked only after a failed condition, and polling every 20 ms notices a
        // change within about that long.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<long> sequencesOn(const std::vector<ReceivedMessage>& messages, const std::string& topic)
{
    std::vector<long> sequences;
    for (const auto& message : messages) {
        if (message.topic == topic) {
            sequences.push_back(static_cast<long>(jsonText(message.payload)["seq"].asInt64()));
        }
    }
    return sequences;
}

std::vector<long> withoutRepeats(const std::vector<long>& sequences)
{
    std::vector<long> first;
    std::set<long> seen;
    for (long sequence : sequences) {
        // insert reports true only on the first sighting, so {1, 2, 2, 3, 1} gives {1, 2, 3}.
        if (seen.insert(sequence).second) first.push_back(sequence);
    }
    return first;
}

std::vector<long> range(long first, long last)
{
    std::vector<long> numbers;
    // Both ends are included: range(4, 8) gives 4, 5, 6, 7, 8, and the result is empty when first
    // > last.
    for (long n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
}
