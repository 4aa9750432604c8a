#pragma once
// The broker's address as a user writes it: mqtt://host[:port] or
// mqtts://host[:port] (TLS), with IPv6 hosts in brackets.

#include <stdexcept>
#include <string>

struct MqttUrl {
    std::string host;
    int port = 1883;
    bool tls = false;

    // mqtt://127.0.0.1:1883, IPv6 in brackets; never a user or password.
    std::string text() const;
};

class MqttSettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws MqttSettingsError saying what is wrong with `text`. A user name in
// the URL is refused: it is a setting of its own, and a password in a URL
// ends up in process lists and shell histories.
MqttUrl parseMqttUrl(const std::string& text);
