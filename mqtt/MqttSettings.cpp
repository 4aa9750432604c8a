#include "mqtt/MqttSettings.h"

#include "mqtt/Secret.h"
#include "mqtt/Topics.h"

#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

// Every member readMqttSettings accepts; any other name is refused as unknown.
const std::set<std::string> kMembers = {
    "url",          "clientId",   "baseTopic", "keepAlive",    "user",
    "passwordFile", "passwordEnv", "caFile",   "verifyServer", "certFile",
    "keyFile",      "outboxLimit", "reconnectMaxSeconds", "homeAssistant", "discoveryPrefix",
    "readingsLimit", "readingsMaxAgeHours"};

// Holds a reference to the JSON object, so it must not outlive the value it was built on.
class MemberReader {
public:
    MemberReader(const Json::Value& object, std::string where)
        : object_(object), where_(std::move(where))
    {
    }

    std::string place(const std::string& name) const { return where_ + "." + name; }

    [[noreturn]] void fail(const std::string& name, const std::string& problem) const
    {
        throw MqttSettingsError(place(name) + ": " + problem);
    }

    bool has(const std::string& name) const { return object_.isMember(name); }

    // An absent member gives `fallback`. A present member that is not a string, or is an empty
    // string, is refused, so every text this returns when the member is present has at least one
    // character.
    std::string text(const std::string& name, const std::string& fallback) const
    {
        if (!has(name)) {
            return fallback;
        }
        const Json::Value& value = object_[name];
        if (!value.isString() || value.asString().empty()) {
            fail(name, "must be a non-empty text");
        }
        return value.asString();
    }

    // Bounds are inclusive and the message states them. For example, keepAlive 70000 against 5 to
    // 65535 fails with "must be a whole number from 5 to 65535".
    long number(const std::string& name, long fallback, long lowest, long highest) const
    {
        if (!has(name)) {
            return fallback;
        }
        const Json::Value& value = object_[name];
        const std::string range = std::to_string(lowest) + " to " + std::to_string(highest);
        if (!value.isIntegral() || value.asLargestInt() < lowest || value.asLargestInt() > highest) {
            fail(name, "must be a whole number from " + range);
        }
        return static_cast<long>(value.asLargestInt());
    }

    bool flag(const std::string& name, bool fallback) const
    {
        if (!has(name)) {
            return fallback;
        }
        if (!object_[name].isBool()) {
            fail(name, "must be true or false");
        }
        return object_[name].asBool();
    }

private:
    const Json::Value& object_;
    std::string where_;
};

// An empty path stays empty, so an absent file member still reads as "not given" after resolving;
// "ca.pem" with base "/etc/site" becomes "/etc/site/ca.pem".
std::string resolvePath(const std::string& path, const std::string& baseDirectory)
{
    if (path.empty() || std::filesystem::path(path).is_absolute()) {
        return path;
    }
    return (std::filesystem::path(baseDirectory) / path).string();
}

void checkTopic(const MemberReader& reader, const std::string& name, const std::string& topic)
{
    // Only reached with texts read through MemberReader::text, which refuses empty ones, so
    // front() and back() always have a character to look at.
    if (topic.find_first_of("+#") != std::string::npos) {
        reader.fail(name, "a topic to publish on cannot hold '+' or '#'");
    }
    if (topic.front() == '/' || topic.back() == '/') {
        reader.fail(name, "must not begin or end with '/'");
    }
}

void checkReadable(const MemberReader& reader, const std::string& name, const std::string& path)
{
    std::error_code error;
    // The error_code overload means a path that cannot be examined is reported as "no such file"
    // rather than throwing a filesystem error.
    if (!std::filesystem::is_regular_file(path, error)) {
        reader.fail(name, "no such file \"" + path + "\"");
    }
}

std::string defaultClientId(const std::string& siteName)
{
    // Cut to 64 characters: the 8-character prefix leaves 56 for the site's segment.
    return ("quorlax-" + safeSegment(siteName)).substr(0, 64);
}

}  // namespace

// Unlike the client ID, not shortened.
std::string defaultBaseTopic(const std::string& siteName)
{
    return "quorlax/" + safeSegment(siteName);
}

MqttSettings readMqttSettings(const Json::Value& member, const std::string& where,
                              const std::string& siteName, const std::string& baseDirectory)
{
    if (!member.isObject()) {
        throw MqttSettingsError(where + ": must be an object with at least \"url\"");
    }
    const MemberReader reader(member, where);
    for (const auto& name : member.getMemberNames()) {
        // Checked before the known-name test, because "password" is not in kMembers and would
        // otherwise only get "unknown member" instead of the hint where a password belongs.
        if (name == "password") {
            reader.fail(name, "a password is not written in the site file; put it in a file "
                              "named by \"passwordFile\" or a variable named by \"passwordEnv\"");
        }
        if (kMembers.count(name) == 0) {
            reader.fail(name, "unknown member");
        }
    }
    // Tested apart from text() so a missing url gets a message showing the accepted forms.
    if (!reader.has("url")) {
        throw MqttSettingsError(where + ": \"url\" is missing (mqtt://HOST[:PORT] or "
                                        "mqtts://HOST[:PORT])");
    }
    MqttSettings settings;
    try {
        settings.url = parseMqttUrl(reader.text("url", ""));
    } catch (const MqttSettingsError& error) {
        // Rethrows the URL parser's message with the member's place in front; fail never returns,
        // so settings.url is always set past this point.
        reader.fail("url", error.what());
    }
    settings.clientId = reader.text("clientId", defaultClientId(siteName));
    if (settings.clientId.size() > 65535) {
        reader.fail("clientId", "too long");
    }
    settings.baseTopic = reader.text("baseTopic", defaultBaseTopic(siteName));
    checkTopic(reader, "baseTopic", settings.baseTopic);
    settings.keepAliveSeconds = static_cast<int>(reader.number("keepAlive", 60, 5, 65535));
    settings.user = reader.text("user", "");

    // Checked before any secret is read, so a conflicting or user-less password fails without
    // touching the file or the variable.
    if (reader.has("passwordFile") && reader.has("passwordEnv")) {
        reader.fail("passwordEnv", "give either \"passwordFile\" or \"passwordEnv\", not both");
    }
    if ((reader.has("passwordFile") || reader.has("passwordEnv")) && settings.user.empty()) {
        reader.fail("user", "a password needs a user name");
    }
    if (reader.has("passwordFile")) {
        settings.password = readSecretFile(
            resolvePath(reader.text("passwordFile", ""), baseDirectory), reader.place("passwordFile"));
    } else if (reader.has("passwordEnv")) {
        settings.password = readSecretVariable(reader.text("passwordEnv", ""),
                                               reader.place("passwordEnv"));
    }

    const bool tlsMember = reader.has("caFile") || reader.has("verifyServer") ||
                           reader.has("certFile") || reader.has("keyFile");
    if (tlsMember && !settings.url.tls) {
        // Names the first TLS member present, in the order caFile, verifyServer, certFile,
        // keyFile.
        reader.fail(reader.has("caFile") ? "caFile" : reader.has("verifyServer") ? "verifyServer"
                    : reader.has("certFile") ? "certFile" : "keyFile",
                    "TLS settings need an mqtts:// URL");
    }
    settings.caFile = resolvePath(reader.text("caFile", ""), baseDirectory);
    if (!settings.caFile.empty()) {
        checkReadable(reader, "caFile", settings.caFile);
    }
    settings.verifyServer = reader.flag("verifyServer", true);
    settings.certFile = resolvePath(reader.text("certFile", ""), baseDirectory);
    settings.keyFile = resolvePath(reader.text("keyFile", ""), baseDirectory);
    // Exactly one of the two given is refused; the error names the one that is missing.
    if (settings.certFile.empty() != settings.keyFile.empty()) {
        reader.fail(settings.certFile.empty() ? "certFile" : "keyFile",
                    "a client certificate needs both \"certFile\" and \"keyFile\"");
    }
    if (!settings.certFile.empty()) {
        checkReadable(reader, "certFile", settings.certFile);
        checkReadable(reader, "keyFile", settings.keyFile);
    }

    settings.outboxLimit = reader.number("outboxLimit", 10000, 1, 10000000);
    settings.readingsLimit = reader.number("readingsLimit", 200000, 1, 100000000);
    settings.readingsMaxAgeHours =
        static_cast<int>(reader.number("readingsMaxAgeHours", 168, 1, 87600));
    settings.reconnectMaxSeconds =
        static_cast<int>(reader.number("reconnectMaxSeconds", 60, 1, 3600));
    settings.homeAssistant = reader.flag("homeAssistant", false);
    settings.discoveryPrefix = reader.text("discoveryPrefix", "homeassistant");
    checkTopic(reader, "discoveryPrefix", settings.discoveryPrefix);
    return settings;
}

MqttSettings mqttSettingsFromUrl(const std::string& url, const std::string& siteName)
{
    MqttSettings settings;
    settings.url = parseMqttUrl(url);
    settings.clientId = defaultClientId(siteName);
    settings.baseTopic = defaultBaseTopic(siteName);
    // An unset or empty user means no credentials at all, and the password variable is not read;
    // every other field keeps MqttSettings' defaults.
    if (const char* user = std::getenv("QUORLAX_MQTT_USER"); user != nullptr && *user != '\0') {
        settings.user = user;
        settings.password = readSecretVariable("QUORLAX_MQTT_PASSWORD", "--mqtt");
    }
    return settings;
}
