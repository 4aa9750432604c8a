#pragma once
// One connection to the broker on libmosquitto. Its network loop runs on a
// thread of its own, which also connects again after any failure with a
// delay doubling up to the settings' most. (mosquitto_loop_start's thread
// gives up for good when the first attempt fails and on TLS or
// authentication errors, so this thread runs mosquitto_loop itself.) The
// handlers are called on that thread and must only hand work on.

#include "mqtt/MqttSettings.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;

class MqttClient {
public:
    struct Handlers {
        std::function<void()> connected;
        // The broker answered the connection with a refusal (wrong password,
        // client not authorised...).
        std::function<void(const std::string& reason)> refused;
        std::function<void(const std::string& reason)> disconnected;
        // The broker acknowledged the message of this ID (PUBACK).
        std::function<void(int messageId)> acknowledged;
        std::function<void(const std::string& topic, const std::string& payload, bool retained)>
            message;
        // Errors the library reports on its own (TLS handshake, sockets).
        std::function<void(const std::string& line)> libraryError;
    };

    // Throws MqttSettingsError when the TLS files are refused.
    MqttClient(const MqttSettings& settings, Handlers handlers);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Starts the network loop; the will is published by the broker when the
    // connection is lost without a goodbye.
    void start(const std::string& willTopic, const std::string& willPayload);
    // QoS 1. The message ID, or -1 when the library did not take it.
    int publish(const std::string& topic, const std::string& payload, bool retain);
    // QoS 1; a message the broker keeps retained arrives marked retained,
    // also when it was published while subscribed.
    bool subscribe(const std::string& pattern);
    // Disconnects cleanly and ends the network loop.
    void stop();

private:
    void run();
    // Waits out the delay before the next attempt; false when stopping.
    bool waitBeforeRetry();

    static void onConnect(mosquitto*, void* self, int code);
    static void onDisconnect(mosquitto*, void* self, int code);
    static void onPublish(mosquitto*, void* self, int messageId);
    static void onMessage(mosquitto*, void* self, const struct mosquitto_message* message);
    static void onLog(mosquitto*, void* self, int level, const char* line);

    MqttSettings settings_;
    Handlers handlers_;
    mosquitto* handle_ = nullptr;
    std::thread network_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
    // The broker answered this attempt's CONNECT (accepted or refused).
    std::atomic<bool> answered_{false};
    int failures_ = 0;
    std::mutex waitMutex_;
    std::condition_variable wake_;
};
