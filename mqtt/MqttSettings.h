#pragma once
// What the site file's "mqtt" member (or --mqtt URL) says about the broker
// and what to publish there.

#include "mqtt/MqttUrl.h"

#include <json/value.h>
#include <string>

struct MqttSettings {
    MqttUrl url;
    std::string clientId;
    std::string baseTopic;
    int keepAliveSeconds = 60;
    std::string user;
    // Read from "passwordFile" or "passwordEnv"; never printed or logged.
    std::string password;
    std::string caFile;  // empty: the system's certificate authorities
    bool verifyServer = true;
    std::string certFile;
    std::string keyFile;
    long outboxLimit = 10000;
    // Readings waiting for the broker, per unit, by count and by age.
    long readingsLimit = 200000;
    int readingsMaxAgeHours = 168;
    int reconnectMaxSeconds = 60;
    bool homeAssistant = false;
    std::string discoveryPrefix = "homeassistant";
};

// "quorlax/<site name>", the name as one safe segment (safeSegment): the
// same segment as in the default client ID and Home Assistant's IDs.
std::string defaultBaseTopic(const std::string& siteName);

// Reads the "mqtt" member of a site file. `where` names it for errors
// ("site.json: mqtt"); files are found relative to `baseDirectory`.
// Throws MqttSettingsError naming the member and what to do.
MqttSettings readMqttSettings(const Json::Value& member, const std::string& where,
                              const std::string& siteName, const std::string& baseDirectory);

// --mqtt URL for a one-unit run: the rest takes its defaults; a password
// comes only from the environment variable QUORLAX_MQTT_PASSWORD, with the
// user name from QUORLAX_MQTT_USER.
MqttSettings mqttSettingsFromUrl(const std::string& url, const std::string& siteName);
