#pragma once
// What the web outlet shows of the MQTT outlet, which it cannot include:
// whether it is connected and what waits for the broker. The program fills
// it from the MQTT outlet's statistics.

#include <functional>
#include <optional>

struct MqttBacklog {
    bool connected = false;
    long outboxDepth = 0;               // events waiting for their acknowledgement
    long readingsWaiting = 0;           // readings waiting for the broker
    double readingsOldestSeconds = 0;   // how long the oldest of them has waited; 0: none
    long readingsDropped = 0;           // dropped by the readings outbox's bounds
};

// Empty when the site does not publish over MQTT.
using MqttBacklogSource = std::function<std::optional<MqttBacklog>()>;
