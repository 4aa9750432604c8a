#include "E2eSupport.h"
#include "JsonText.h"
#include "mqtt/MqttOutletSetup.h"
#include "mqtt/MqttSettings.h"
#include "site/SiteFile.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <json/reader.h>

namespace {

// The location text is the prefix of every error message, and "Room 2/B" yields the segment
// Room_2_B in the default topic and client ID. Relative file names are joined to directory, so
// with the default the messages show paths under /nonexistent.
MqttSettings read(const std::string& text, const std::string& directory = "/nonexistent")
{
    return readMqttSettings(jsonText(text), "site.json: mqtt", "Room 2/B", directory);
}

// Returns the message of an MqttSettingsError, or "(accepted)" when reading succeeds; other
// exception types are not caught. Since "(accepted)" holds none of the expected messages, an
// accepted input fails the substring checks.
std::string errorOf(const std::string& text, const std::string& directory = "/nonexistent")
{
    try {
        read(text, directory);
    } catch (const MqttSettingsError& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(MqttSettings, DefaultsFollowTheSiteName)
{
    const MqttSettings settings = read(R"({"url": "mqtt://broker.local"})");
    EXPECT_EQ(settings.url.host, "broker.local");
    EXPECT_EQ(settings.url.port, 1883);
    EXPECT_FALSE(settings.url.tls);
    EXPECT_EQ(settings.baseTopic, "quorlax/Room_2_B");
    EXPECT_EQ(settings.clientId, "quorlax-Room_2_B");
    EXPECT_EQ(settings.keepAliveSeconds, 60);
    EXPECT_TRUE(settings.verifyServer);
    EXPECT_EQ(settings.outboxLimit, 10000);
    EXPECT_FALSE(settings.homeAssistant);
    EXPECT_EQ(settings.discoveryPrefix, "homeassistant");
}

TEST(MqttSettings, UrlsAsUsersWriteThem)
{
    struct Case {
        const char* url;
        const char* host;
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://10.0.0.5", "10.0.0.5", 1883, false},
        {"mqtt://10.0.0.5:1884", "10.0.0.5", 1884, false},
        {"mqtts://broker.example", "broker.example", 8883, true},
        {"mqtts://broker.example:443/", "broker.example", 443, true},
        {"mqtt://[::1]:1885", "::1", 1885, false},
        {"mqtt://[fe80::1]", "fe80::1", 1883, false},
    };
    for (const auto& c : cases) {
        const MqttUrl url = parseMqttUrl(c.url);
        EXPECT_EQ(url.host, c.host) << c.url;
        EXPECT_EQ(url.port, c.port) << c.url;
        EXPECT_EQ(url.tls, c.tls) << c.url;
    }
    // text() puts the brackets back around an IPv6 host and keeps the explicit port, so the URL
    // round-trips.
    EXPECT_EQ(parseMqttUrl("mqtt://[::1]:1885").text(), "mqtt://[::1]:1885");
}

TEST(MqttSettings, MistakesAreNamedWithWhereAndWhatToDo)
{
    struct Case {
        const char* settings;
        const char* message;
    };
    // Each message is matched as a substring, so some cases check only the part after the location
    // prefix. The file cases show relative names joined to the default directory "/nonexistent".
    const Case cases[] = {
        {R"([1])", "site.json: mqtt: must be an object"},
        {R"({})", "site.json: mqtt: \"url\" is missing"},
        {R"({"url": "tcp://x"})", "site.json: mqtt.url: broker URL \"tcp://x\": write mqtt://HOST"},
        {R"({"url": "mqtt://"})", "site.json: mqtt.url: broker URL \"mqtt://\": the host is missing"},
        {R"({"url": "mqtt://h:0"})", "the port must be a number from 1 to 65535"},
        {R"({"url": "mqtt://h:70000"})", "the port must be a number from 1 to 65535"},
        {R"({"url": "mqtt://h:12a"})", "the port must be a number from 1 to 65535"},
        {R"({"url": "mqtt://u:secret@h"})", "no user or password in the URL"},
        {R"({"url": "mqtt://h/topic"})", "only a host and a port"},
        {R"({"url": "mqtt://[::1"})", "needs its ']'"},
        {R"({"url": 5})", "site.json: mqtt.url: must be a non-empty text"},
        {R"({"url": "mqtt://h", "keepAlive": 2})",
         "site.json: mqtt.keepAlive: must be a whole number from 5 to 65535"},
        {R"({"url": "mqtt://h", "keepAlive": 30.5})", "mqtt.keepAlive: must be a whole number"},
        {R"({"url": "mqtt://h", "outboxLimit": 0})", "mqtt.outboxLimit: must be a whole number from 1"},
        {R"({"url": "mqtt://h", "baseTopic": "a/#"})", "mqtt.baseTopic: a topic to publish on cannot hold"},
        {R"({"url": "mqtt://h", "baseTopic": "/a"})", "mqtt.baseTopic: must not begin or end with '/'"},
        {R"({"url": "mqtt://h", "homeAssistant": "yes"})", "mqtt.homeAssistant: must be true or false"},
        {R"({"url": "mqtt://h", "colour": 1})", "site.json: mqtt.colour: unknown member"},
        {R"({"url": "mqtt://h", "user": "u", "password": "p"})",
         "mqtt.password: a password is not written in the site file; put it in a file named by "
         "\"passwordFile\" or a variable named by \"passwordEnv\""},
        {R"({"url": "mqtt://h", "passwordEnv": "X"})", "mqtt.user: a password needs a user name"},
        {R"({"url": "mqtt://h", "user": "u", "passwordEnv": "X", "passwordFile": "f"})",
         "give either \"passwordFile\" or \"passwordEnv\", not both"},
        {R"({"url": "mqtt://h", "user": "u", "passwordEnv": "QUORLAX_TEST_UNSET_VARIABLE"})",
         "site.json: mqtt.passwordEnv: the environment variable QUORLAX_TEST_UNSET_VARIABLE that "
         "should hold the password is not set"},
        {R"({"url": "mqtt://h", "user": "u", "passwordFile": "missing.txt"})",
         "site.json: mqtt.passwordFile: cannot read the password file \"/nonexistent/missing.txt\""},
        {R"({"url": "mqtt://h", "caFile": "ca.crt"})", "mqtt.caFile: TLS settings need an mqtts:// URL"},
        {R"({"url": "mqtts://h", "caFile": "ca.crt"})",
         "mqtt.caFile: no such file \"/nonexistent/ca.crt\""},
        {R"({"url": "mqtts://h", "certFile": "c.crt"})",
         "mqtt.keyFile: a client certificate needs both \"certFile\" and \"keyFile\""},
        {R"({"url": "mqtts://h", "verifyServer": 1})", "mqtt.verifyServer: must be true or false"},
    };
    for (const auto& c : cases) {
        // errorOf runs a second time only to show what was produced when the match fails.
        EXPECT_NE(errorOf(c.settings).find(c.message), std::string::npos)
            << c.settings << "\n  gave: " << errorOf(c.settings);
    }
}

TEST(MqttSettings, PasswordFromAFileRelativeToTheSiteFile)
{
    ScratchDir scratch;
    // The trailing newline is not part of the password that is read back.
    scratch.write("secret.txt", "s3cr3t-pass\n");
    const MqttSettings settings =
        read(R"({"url": "mqtt://h", "user": "site7", "passwordFile": "secret.txt"})",
             scratch.path());
    EXPECT_EQ(settings.user, "site7");
    EXPECT_EQ(settings.password, "s3cr3t-pass");
}

TEST(MqttSettings, AnEmptyPasswordFileIsRefusedWithoutShowingAnything)
{
    ScratchDir scratch;
    // A file holding only a newline counts as empty.
    scratch.write("secret.txt", "\n");
    EXPECT_NE(errorOf(R"({"url": "mqtt://h", "user": "u", "passwordFile": "secret.txt"})",
                      scratch.path())
                  .find("is empty; write the password on its first line"),
              std::string::npos);
}

TEST(MqttSettings, PasswordFromAnEnvironmentVariable)
{
    // The last argument 1 overwrites any existing value. The variable is removed right after
    // reading, before the checks.
    setenv("QUORLAX_TEST_MQTT_PASSWORD", "from-the-environment", 1);
    const MqttSettings settings =
        read(R"({"url": "mqtt://h", "user": "u", "passwordEnv": "QUORLAX_TEST_MQTT_PASSWORD"})");
    unsetenv("QUORLAX_TEST_MQTT_PASSWORD");
    EXPECT_EQ(settings.password, "from-the-environment");
}

TEST(MqttSettings, TlsFilesAreFoundBesideTheSiteFile)
{
    ScratchDir scratch;
    scratch.write("ca.crt", "x");
    scratch.write("client.crt", "x");
    scratch.write("client.key", "x");
    const MqttSettings settings = read(R"({"url": "mqtts://h", "caFile": "ca.crt",
        "certFile": "client.crt", "keyFile": "client.key", "verifyServer": false})",
                                       scratch.path());
    // Relative names come back as full paths inside the scratch directory, as given by
    // scratch.file.
    EXPECT_EQ(settings.caFile, scratch.file("ca.crt"));
    EXPECT_EQ(settings.certFile, scratch.file("client.crt"));
    EXPECT_EQ(settings.keyFile, scratch.file("client.key"));
    EXPECT_FALSE(settings.verifyServer);
}

// The site's name gives one segment, the same in the base topic and the
// client ID, that line-based tools and Home Assistant read as one word.
TEST(MqttSettings, TheSiteNameGivesOneSafeSegmentForTopicsAndClientId)
{
    // Spaces, slashes, plus, hash, tab, dot and colon each become one underscore, while hyphens
    // and underscores stay. For example, "a+b#c" gives a_b_c.
    const struct {
        const char* siteName;
        const char* segment;
    } cases[] = {
        {"equipment room 7", "equipment_room_7"},
        {"Room 2/B", "Room_2_B"},
        {"a+b#c", "a_b_c"},
        {"tab\there", "tab_here"},
        {"north-1_a", "north-1_a"},
        {"x.y:z", "x_y_z"},
    };
    for (const auto& each : cases) {
        const MqttSettings settings = mqttSettingsFromUrl("mqtt://h", each.siteName);
        EXPECT_EQ(settings.baseTopic, std::string("quorlax/") + each.segment) << each.siteName;
        EXPECT_EQ(settings.clientId, std::string("quorlax-") + each.segment) << each.siteName;
        // defaultBaseTopic must agree with the topic that mqttSettingsFromUrl builds from the same
        // name.
        EXPECT_EQ(defaultBaseTopic(each.siteName), settings.baseTopic) << each.siteName;
    }
}

TEST(MqttSettings, CommandLineUrlTakesThePasswordOnlyFromTheEnvironment)
{
    // With neither QUORLAX_MQTT_USER nor QUORLAX_MQTT_PASSWORD set, the user stays empty.
    const MqttSettings plain = mqttSettingsFromUrl("mqtt://127.0.0.1:1999", "one unit");
    EXPECT_EQ(plain.url.port, 1999);
    EXPECT_EQ(plain.baseTopic, "quorlax/one_unit");
    EXPECT_TRUE(plain.user.empty());

    // The order matters: a user without a password must throw, and only after the password
    // variable is set does the same call succeed.
    setenv("QUORLAX_MQTT_USER", "operator", 1);
    EXPECT_THROW(mqttSettingsFromUrl("mqtt://h", "s"), MqttSettingsError);
    setenv("QUORLAX_MQTT_PASSWORD", "pw", 1);
    const MqttSettings withUser = mqttSettingsFromUrl("mqtt://h", "s");
    unsetenv("QUORLAX_MQTT_USER");
    unsetenv("QUORLAX_MQTT_PASSWORD");
    EXPECT_EQ(withUser.user, "operator");
    EXPECT_EQ(withUser.password, "pw");
}

}  // namespace

namespace {

TEST(MqttSettings, TheExampleBrokerSectionIsValid)
{
    // The example file holds only the broker section, so it is passed straight to readMqttSettings
    // as the member.
    const std::string example = std::string(QUORLAX_SOURCE_DIR) + "/examples/site/mqtt.json";
    std::ifstream file(example);
    Json::CharReaderBuilder builder;
    Json::Value member;
    std::string problem;
    ASSERT_TRUE(Json::parseFromStream(builder, file, &member, &problem)) << problem;
    ScratchDir scratch;
    // The example names a password file and a CA file by relative paths, so they are created in
    // the scratch directory the example is read against. The password is then read back as
    // "example".
    scratch.write("mqtt-password.txt", "example\n");
    scratch.write("ca.crt", "(a certificate)");
    const MqttSettings settings = readMqttSettings(member, "mqtt.json", "room 2", scratch.path());
    EXPECT_TRUE(settings.url.tls);
    EXPECT_EQ(settings.url.port, 8883);
    // The default segment for "room 2" would be room_2, so room-2 here comes from the example's
    // own baseTopic.
    EXPECT_EQ(settings.baseTopic, "quorlax/room-2");
    EXPECT_EQ(settings.password, "example");
    EXPECT_TRUE(settings.homeAssistant);
}

TEST(MqttSettings, TheExampleSitePublishesAndLetsOneRegisterBeWritten)
{
    const SiteLayout layout =
        readSiteFile(std::string(QUORLAX_SOURCE_DIR) + "/examples/site/site.json");
    // An empty URL option means the broker section of the site file decides the settings.
    const auto settings = mqttSettingsOfSite(layout, "");
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->url.text(), "mqtt://192.0.2.20:1883");
    EXPECT_EQ(settings->baseTopic, "quorlax/equipment_room_3");
    EXPECT_TRUE(settings->homeAssistant);
    // The example site must mark exactly these registers as writable, under key 101 with registers
    // 1 and 13.
    const std::map<unsigned, std::set<int>> writable{{101, {1, 13}}};
    EXPECT_EQ(writableRegisters(layout), writable);
}

TEST(MqttSettings, ASiteWithoutBrokerPublishesNothing)
{
    SiteLayout layout;
    layout.name = "room";
    layout.path = "/nonexistent/room.json";
    // A layout with no broker section gives no settings unless a URL option is passed; with one,
    // the settings come from that URL.
    EXPECT_FALSE(mqttSettingsOfSite(layout, "").has_value());
    const auto fromOption = mqttSettingsOfSite(layout, "mqtt://127.0.0.1:1884");
    ASSERT_TRUE(fromOption.has_value());
    EXPECT_EQ(fromOption->url.port, 1884);
}

}  // namespace
