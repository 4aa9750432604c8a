#include "mqtt/MqttUrl.h"

#include <cctype>

namespace {

constexpr const char* kPlainScheme = "mqtt://";
constexpr const char* kTlsScheme = "mqtts://";

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

int parsePort(const std::string& url, const std::string& digits)
{
    const std::string problem = "broker URL \"" + url + "\": ";
    // Capping the port at five digits, all checked before std::stoi, keeps the conversion inside
    // int. "65536" passes these checks and fails the range test below; "00080" is accepted as 80.
    if (digits.empty() || digits.size() > 5) {
        throw MqttSettingsError(problem + "the port must be a number from 1 to 65535");
    }
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            throw MqttSettingsError(problem + "the port must be a number from 1 to 65535");
        }
    }
    const int port = std::stoi(digits);
    if (port < 1 || port > 65535) {
        throw MqttSettingsError(problem + "the port must be a number from 1 to 65535");
    }
    return port;
}

}  // namespace

std::string MqttUrl::text() const
{
    const bool ipv6 = host.find(':') != std::string::npos;
    return std::string(tls ? kTlsScheme : kPlainScheme) + (ipv6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

MqttUrl parseMqttUrl(const std::string& text)
{
    MqttUrl url;
    std::string rest;
    if (startsWith(text, kTlsScheme)) {
        url.tls = true;
        // The TLS default port is set before the rest is parsed, so an explicit port still
        // overrides it.
        url.port = 8883;
        rest = text.substr(std::string(kTlsScheme).size());
    } else if (startsWith(text, kPlainScheme)) {
        rest = text.substr(std::string(kPlainScheme).size());
    } else {
        throw MqttSettingsError("broker URL \"" + text +
                                "\": write mqtt://HOST[:PORT], or mqtts://HOST[:PORT] for TLS");
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    if (rest.find('@') != std::string::npos) {
        throw MqttSettingsError("broker URL \"" + text +
                                "\": no user or password in the URL; give the user name as "
                                "\"user\" and the password through \"passwordFile\" or "
                                "\"passwordEnv\"");
    }
    if (rest.find('/') != std::string::npos || rest.find('?') != std::string::npos) {
        throw MqttSettingsError("broker URL \"" + text +
                                "\": only a host and a port; the topic is \"baseTopic\"");
    }
    std::string portText;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            throw MqttSettingsError("broker URL \"" + text + "\": an IPv6 address needs its ']'");
        }
        // "[::1]:1884" gives host "::1" and port 1884; "[::1]" alone keeps the scheme's default
        // port.
        url.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                throw MqttSettingsError("broker URL \"" + text + "\": ':' expected after ']'");
            }
            portText = after.substr(1);
            url.port = parsePort(text, portText);
        }
    } else {
        // Without brackets the first ':' splits host and port. So "host:1:2" hands "1:2" to
        // parsePort, which refuses it, and "host:" hands it an empty port, also refused.
        const auto colon = rest.find(':');
        url.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            url.port = parsePort(text, rest.substr(colon + 1));
        }
    }
    if (url.host.empty()) {
        throw MqttSettingsError("broker URL \"" + text + "\": the host is missing");
    }
    return url;
}
