// Reading site files: what a good one gives, and for each mistake the
// message naming the file, its text line, the site's line and unit, and
// the member.

#include "apps/ExitStatus.h"
#include "site/SiteFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace {

// Each test gets its own folder holding units/ac.json, the configuration that kGoodSite names by a
// relative path.
class SiteFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory_ = fs::temp_directory_path() /
                     ("quorlax-site-file-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(directory_ / "units");
        // b_mode 3 is what the good-file test reads back through the first unit's config.
        write("units/ac.json", R"({"appSetting": {"b_mode": 3}})");
    }
    void TearDown() override { fs::remove_all(directory_); }

    // Overwrites any earlier file of that name and returns its full path; tests that loop write
    // site.json again each time.
    std::string write(const std::string& name, const std::string& text)
    {
        const fs::path path = directory_ / name;
        std::ofstream(path) << text;
        return path.string();
    }

    fs::path directory_;
};

// The site file may carry // comments, and relative paths resolve against its folder. The second
// line gives no name, timeout, guard, delay or retries, so it shows a TCP line's defaults; its
// unit names no config file.
const char* const kGoodSite = R"({
  // comments are allowed
  "site": "room 3",
  "interval": 2,
  "keepDays": 7,
  "mqtt": {"url": "mqtt://127.0.0.1", "keepAlive": 30},
  "lines": [
    {"name": "bus a", "serial": {"device": "/dev/ttyUSB0", "baud": 19200, "parity": "E"},
     "timeoutMs": 300, "guardMs": 20, "retries": 0,
     "units": [
       {"dataId": 11, "slave": 1, "config": "units/ac.json", "writable": [14, 13, 13]},
       {"dataId": 12, "slave": 2, "name": "west", "config": {"appSetting": {"b_mode": 3}},
        "workDir": "units", "interval": 5}
     ]},
    {"tcp": {"host": "127.0.0.1", "port": 1502},
     "units": [{"dataId": 13, "slave": 1}]}
  ]
})";

}  // namespace

TEST_F(SiteFileTest, GoodFileGivesLinesAndUnits)
{
    const SiteLayout site = readSiteFile(write("site.json", kGoodSite));
    EXPECT_EQ(site.name, "room 3");
    EXPECT_EQ(site.keepDays, 7);
    // With no history path given, the store is history.sqlite beside the site file.
    EXPECT_EQ(site.historyPath, (directory_ / "history.sqlite").string());
    ASSERT_EQ(site.lines.size(), 2u);

    const LineLayout& serial = site.lines[0];
    EXPECT_EQ(serial.kind, LineKind::Serial);
    // Baud 19200 and parity E, with 8 data bits and 1 stop bit, appear as 8E1.
    EXPECT_EQ(serial.endpointText(), "RTU /dev/ttyUSB0 19200 8E1");
    EXPECT_EQ(serial.timeoutMs, 300);
    EXPECT_EQ(serial.guardMs, 20);
    // A serial line has no connect delay.
    EXPECT_EQ(serial.connectDelayMs, 0);
    EXPECT_EQ(serial.retries, 0);
    ASSERT_EQ(serial.units.size(), 2u);
    // A unit without a name is called "unit " followed by its data ID.
    EXPECT_EQ(serial.units[0].name, "unit 11");
    EXPECT_EQ(serial.units[0].configPath, (directory_ / "units/ac.json").string());
    // The first unit gives no workDir and gets the folder of its config file, units; the TCP unit,
    // with no config file, gets the site file's folder.
    EXPECT_EQ(serial.units[0].workDir, (directory_ / "units").string());
    EXPECT_EQ(serial.units[0].config["appSetting"]["b_mode"].asInt(), 3);
    // The site interval of 2 s holds where a unit gives none; the second unit's own 5 s replaces
    // it.
    EXPECT_DOUBLE_EQ(serial.units[0].intervalSeconds, 2.0);
    EXPECT_EQ(serial.units[1].name, "west");
    EXPECT_DOUBLE_EQ(serial.units[1].intervalSeconds, 5.0);
    // An inline config object leaves configPath empty.
    EXPECT_TRUE(serial.units[1].configPath.empty());

    const LineLayout& tcp = site.lines[1];
    // An unnamed line is called "line " followed by its position, counted from 1.
    EXPECT_EQ(tcp.name, "line 2");
    EXPECT_EQ(tcp.endpointText(), "TCP 127.0.0.1:1502");
    // timeoutMs 500, guardMs 0, connectDelayMs 100 and retries 2 are what a TCP line gets when it
    // gives none.
    EXPECT_EQ(tcp.timeoutMs, 500);
    EXPECT_EQ(tcp.guardMs, 0);
    EXPECT_EQ(tcp.connectDelayMs, 100);
    EXPECT_EQ(tcp.retries, 2);  // as many as a one-unit run sends by default
    EXPECT_EQ(tcp.units[0].workDir, directory_.string());

    // Kept as written for the MQTT outlet, with its place for messages.
    EXPECT_EQ(site.mqtt["url"].asString(), "mqtt://127.0.0.1");
    EXPECT_EQ(site.mqtt["keepAlive"].asInt(), 30);
    EXPECT_EQ(site.mqttPlace, (directory_ / "site.json").string() + ":6: mqtt");
    // [14, 13, 13] becomes the set {13, 14}: the duplicate folds into one.
    EXPECT_EQ(serial.units[0].writable, (std::set<int>{13, 14}));
    EXPECT_TRUE(serial.units[1].writable.empty());
}

TEST_F(SiteFileTest, WithoutMqttMemberNothingIsPublished)
{
    const SiteLayout site = readSiteFile(write(
        "site.json", R"({"lines": [{"tcp": {"host": "h"}, "units": [{"dataId": 1}]}]})"));
    // A site without "mqtt" leaves the member null.
    EXPECT_TRUE(site.mqtt.isNull());
}

// sameEndpoint compares retries, guardMs and connectDelayMs as well as where the line connects, so
// a change in any of them counts as another endpoint.
TEST_F(SiteFileTest, OtherRetriesOrPausesRestartTheLine)
{
    LineLayout before;
    before.tcp.host = "h";
    LineLayout after = before;
    EXPECT_TRUE(before.sameEndpoint(after));
    after.retries = 5;
    EXPECT_FALSE(before.sameEndpoint(after));
    after = before;
    after.guardMs = 7;
    EXPECT_FALSE(before.sameEndpoint(after));
    after = before;
    after.connectDelayMs = 250;
    EXPECT_FALSE(before.sameEndpoint(after));
}

TEST_F(SiteFileTest, ASerialLineGuardsByDefaultTheSilenceThatEndsAFrame)
{
    struct Case {
        const char* serial;
        int guardMs;
    };
    // 3.5 characters, rounded up: 10 bits at 9600 are 3.65 ms, 11 bits at
    // 1200 are 32.1 ms; above 19200 baud the silence is 1.75 ms.
    for (const Case c : {Case{R"({"device": "/dev/x"})", 4},
                         Case{R"({"device": "/dev/x", "baud": 1200, "parity": "E"})", 33},
                         Case{R"({"device": "/dev/x", "baud": 19200})", 2},
                         Case{R"({"device": "/dev/x", "baud": 115200})", 2}}) {
        const SiteLayout site = readSiteFile(write(
            "site.json", std::string(R"({"lines": [{"serial": )") + c.serial +
                             R"(, "units": [{"dataId": 1}]}]})"));
        // Without baud or parity the defaults are 9600 and none, so 10 bits a character. At 19200
        // the formula gives 1.82 ms and above it the fixed 1.75 ms applies; both round up to 2.
        EXPECT_EQ(site.lines[0].guardMs, c.guardMs) << c.serial;
    }
    // Given values replace the computed guard, even 0 on a serial line; a TCP line also takes a
    // guard and a zero connect delay.
    const SiteLayout given = readSiteFile(write("site.json", R"({"lines": [
      {"serial": {"device": "/dev/x"}, "guardMs": 0, "units": [{"dataId": 1}]},
      {"tcp": {"host": "gw"}, "guardMs": 15, "connectDelayMs": 0, "units": [{"dataId": 2}]}]})"));
    EXPECT_EQ(given.lines[0].guardMs, 0);
    EXPECT_EQ(given.lines[1].guardMs, 15);
    EXPECT_EQ(given.lines[1].connectDelayMs, 0);
}

// writable is left out of a unit's equality, so changing it keeps the unit as it is.
TEST_F(SiteFileTest, WritableRegistersNeedNoRestartOfTheUnit)
{
    UnitLayout before;
    before.dataId = 1;
    UnitLayout after = before;
    after.writable = {13};
    EXPECT_TRUE(before == after);
}

// A unit whose "workDir" is longer than any path the system takes.
const std::string kLongWorkDirSite =
    "{\"lines\": [{\"tcp\": {\"host\": \"h\"}, \"units\": [\n{\"dataId\": 1, \"workDir\": \"" +
    std::string(5000, 'w') + "\"}]}]}";
// "lines" nested deeper than the reader goes.
const std::string kDeepSite =
    "{\n\"lines\": " + std::string(2000, '[') + std::string(2000, ']') + "}";

// Lines a and b reach gw at port 502 (b by default) with different slaves; c shares slave 1 with a
// but at port 503, so no slave is polled by two lines.
TEST_F(SiteFileTest, OneGatewayMayServeSeveralLinesOfDifferentUnits)
{
    const SiteLayout site = readSiteFile(write("site.json", R"({"lines": [
      {"name": "a", "tcp": {"host": "gw", "port": 502}, "units": [{"dataId": 1, "slave": 1}]},
      {"name": "b", "tcp": {"host": "gw"}, "units": [{"dataId": 2, "slave": 2}]},
      {"name": "c", "tcp": {"host": "gw", "port": 503}, "units": [{"dataId": 3, "slave": 1}]}
    ]})"));
    EXPECT_EQ(site.lines.size(), 3u);
}

struct BadSite {
    const char* name;
    const char* text;
    const char* message;  // what the error must say, after the file name
};

// gtest prints a parameter through PrintTo, so failures show the case name instead of the raw site
// text.
void PrintTo(const BadSite& bad, std::ostream* out) { *out << bad.name; }

// Joins the fixture, with its folder and ac.json, to the bad-site parameter.
class BadSiteFile : public SiteFileTest, public ::testing::WithParamInterface<BadSite> {};

TEST_P(BadSiteFile, IsRefusedWithItsPlace)
{
    const std::string path = write("site.json", GetParam().text);
    try {
        readSiteFile(path);
        FAIL() << "accepted";
    } catch (const InputError& error) {
        // Every refusal is an InputError that maps to the bad-input exit status.
        EXPECT_EQ(exitStatusOf(error), kExitBadInput);
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        std::string message = GetParam().message;
        const auto site = message.find("SITE");
        // Only the first "SITE" is replaced, with the file's path; messages starting with ":" rely
        // on the path found by the check above.
        if (site != std::string::npos) {
            message.replace(site, 4, path);
        }
        EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, BadSiteFile,
    ::testing::Values(
        BadSite{"NotJson", "{\n \"lines\": [\n}", ":3:1: "},
        BadSite{"DuplicateMember",
                "{\"interval\": 1,\n \"interval\": 3600, \"lines\": [{\"tcp\": {\"host\": "
                "\"h\"}, \"units\": [{\"dataId\": 1}]}]}",
                "the site file is not valid JSON: SITE:2:2: Duplicate key: 'interval'"},
        BadSite{"DuplicateLines",
                "{\"lines\": [{\"tcp\": {\"host\": \"h\"}, \"units\": [{\"dataId\": 1}]}],\n"
                " \"lines\": [{\"tcp\": {\"host\": \"g\"}, \"units\": [{\"dataId\": 2}]}]}",
                "the site file is not valid JSON: SITE:2:2: Duplicate key: 'lines'"},
        BadSite{"TextAfterTheSite",
                "{\"lines\": [{\"tcp\": {\"host\": \"h\"}, \"units\": [{\"dataId\": 1}]}]}\n"
                "  // a unit pasted below the site\n  {\"dataId\": 2}\n",
                "the site file is not valid JSON: SITE:3:3: Extra non-whitespace after JSON value."},
        BadSite{"NestedTooDeeply", kDeepSite.c_str(),
                "the site file is not valid JSON: SITE:2:1009: nested too deeply to read"},
        BadSite{"WorkDirTooLong", kLongWorkDirSite.c_str(),
                ":2: line \"line 1\", unit 1: \"workDir\": the working directory cannot be used: "
                "File name too long"},
        BadSite{"SameLineNameTwice",
                "{\"lines\": [{\"name\": \"bus\", \"tcp\": {\"host\": \"h\"}, \"units\": "
                "[{\"dataId\": 1}]},\n{\"name\": \"bus\", \"tcp\": {\"host\": \"g\"}, \"units\": "
                "[{\"dataId\": 2}]}]}",
                ":2: line \"bus\": \"name\": line 1 is already called \"bus\"; each line needs a "
                "name of its own"},
        BadSite{"SameSerialDeviceOnTwoLines",
                "{\"lines\": [{\"name\": \"a\", \"serial\": {\"device\": \"/dev/ttyS7\"}, "
                "\"units\": [{\"dataId\": 1}]},\n{\"name\": \"b\", \"serial\": {\"baud\": 19200,\n"
                "\"device\": \"/dev/../dev/ttyS7\"}, \"units\": [{\"dataId\": 2, \"slave\": 2}]}]}",
                ":3: line \"b\": \"serial\": \"device\": /dev/ttyS7 is already the device of line "
                "\"a\"; one serial device serves one line"},
        BadSite{"SameTcpSlaveOnTwoLines",
                "{\"lines\": [{\"name\": \"a\", \"tcp\": {\"host\": \"gw\", \"port\": 502}, "
                "\"units\": [{\"dataId\": 1}, {\"dataId\": 2, \"slave\": 2}]},\n{\"name\": \"b\", "
                "\"tcp\": {\"host\": \"gw\"}, \"units\": [{\"dataId\": 3, \"slave\": 3},\n"
                "{\"dataId\": 4, \"slave\": 2}]}]}",
                ":3: line \"b\", unit 2: \"slave\": slave address 2 at gw:502 is already polled by "
                "line \"a\", unit 2; a unit is polled by one line"},
        BadSite{"NoLines", "{\"site\": \"x\"}", ":1: \"lines\" must be a list of at least one line"},
        BadSite{"UnknownTopMember", "{\n\"lines\": [], \"keepdays\": 3}",
                ":2: member \"keepdays\" is not known"},
        BadSite{"BothSerialAndTcp",
                "{\"lines\": [\n{\"name\": \"a\", \"serial\": {\"device\": \"/dev/x\"},"
                " \"tcp\": {\"host\": \"h\"}, \"units\": []}]}",
                ":2: line \"a\": give either \"serial\" or \"tcp\""},
        BadSite{"NoUnits", "{\"lines\": [{\"tcp\": {\"host\": \"h\"}}]}",
                "line \"line 1\": \"units\" must be a list of at least one unit"},
        BadSite{"SlaveOutOfRange",
                "{\"lines\": [{\"tcp\": {\"host\": \"h\"}, \"units\": [\n"
                "{\"dataId\": 1, \"slave\": 0}]}]}",
                ":2: line \"line 1\", unit 1: \"slave\" must be a whole number from 1 to 247"},
        BadSite{"MissingDataId",
                "{\"lines\": [{\"tcp\": {\"host\": \"h\"}, \"units\": [{\"slave\": 2}]}]}",
                "unit 1: \"dataId\" is missing"},
        BadSite{"DuplicateDataId",
                "{\"lines\": [{\"tcp\": {\"host\": \"h\"}, \"units\": [{\"dataId\": 4}]},\n"
                "{\"tcp\": {\"host\": \"g\"}, \"units\": [{\"dataId\": 5}, \n{\"dataId\": 4}]}]}",
                ":3: line \"line 2\", unit 2: data ID 4 is already used by line \"line 1\", unit 1"},
        BadSite{"DuplicateSlaveOnOneLine",
                "{\"lines\": [{\"serial\": {\"device\": \"/dev/x\"}, \"units\": [\n"
                "{\"dataId\": 1, \"slave\": 3},\n{\"dataId\": 2, \"slave\": 3}]}]}",
                ":3: line \"line 1\", unit 2: slave address 3 is already used on this line by unit 1"},
        BadSite{"BadParity",
                "{\"lines\": [{\"serial\": {\"device\": \"/dev/x\", \"parity\": \"X\"}, "
                "\"units\": [{\"dataId\": 1}]}]}",
                "\"parity\" must be \"N\", \"E\" or \"O\""},
        BadSite{"MissingConfigFile",
                "{\"lines\": [{\"tcp\": {\"host\": \"h\"}, \"units\": [\n"
                "{\"dataId\": 1, \"config\": \"nowhere.json\"}]}]}",
                ":2: line \"line 1\", unit 1: \"config\": cannot read the configuration"},
        BadSite{"MissingWorkDir",
                "{\"lines\": [{\"tcp\": {\"host\": \"h\"}, \"units\": [\n"
                "{\"dataId\": 1, \"workDir\": \"nowhere\"}]}]}",
                "unit 1: the working directory"},
        BadSite{"IntervalNotANumber",
                "{\"interval\": \"fast\", \"lines\": [{\"tcp\": {\"host\": \"h\"}, "
                "\"units\": [{\"dataId\": 1}]}]}",
                "\"interval\" must be a number of seconds"},
        BadSite{"RetriesOutOfRange",
                "{\"lines\": [{\"tcp\": {\"host\": \"h\"},\n\"retries\": 101, "
                "\"units\": [{\"dataId\": 1}]}]}",
                ":2: line \"line 1\": \"retries\" must be a whole number from 0 to 100"},
        BadSite{"GuardOutOfRange",
                "{\"lines\": [{\"tcp\": {\"host\": \"h\"},\n\"guardMs\": -1, "
                "\"units\": [{\"dataId\": 1}]}]}",
                ":2: line \"line 1\": \"guardMs\" must be a whole number from 0 to 10000"},
        BadSite{"GuardNotWhole",
                "{\"lines\": [{\"serial\": {\"device\": \"/dev/x\"},\n\"guardMs\": 2.5, "
                "\"units\": [{\"dataId\": 1}]}]}",
                ":2: line \"line 1\": \"guardMs\" must be a whole number from 0 to 10000"},
        BadSite{"ConnectDelayOutOfRange",
                "{\"lines\": [{\"tcp\": {\"host\": \"h\"},\n\"connectDelayMs\": 60001, "
                "\"units\": [{\"dataId\": 1}]}]}",
                ":2: line \"line 1\": \"connectDelayMs\" must be a whole number from 0 to 60000"},
        BadSite{"ConnectDelayOnASerialLine",
                "{\"lines\": [{\"name\": \"bus\", \"serial\": {\"device\": \"/dev/x\"},\n"
                "\"connectDelayMs\": 100, \"units\": [{\"dataId\": 1}]}]}",
                ":2: line \"bus\": \"connectDelayMs\" is the wait after a TCP connection is "
                "made; a serial line has none"},
        BadSite{"WritableNotAList",
                "{\"lines\": [{\"tcp\": {\"host\": \"h\"}, \"units\": [\n"
                "{\"dataId\": 1, \"writable\": 13}]}]}",
                ":2: line \"line 1\", unit 1: \"writable\" must be a list of register numbers"},
        BadSite{"WritableRegisterOutOfRange",
                "{\"lines\": [{\"tcp\": {\"host\": \"h\"}, \"units\": [{\"dataId\": 1,\n"
                "\"writable\": [13,\n 65536]}]}]}",
                ":3: line \"line 1\", unit 1: \"writable\": each register must be a whole number "
                "from 0 to 65535"},
        BadSite{"WritableRegisterNotWhole",
                "{\"lines\": [{\"tcp\": {\"host\": \"h\"}, \"units\": [{\"dataId\": 1,\n"
                "\"writable\": [\"13\"]}]}]}",
                ":2: line \"line 1\", unit 1: \"writable\": each register must be a whole number"}),
    [](const ::testing::TestParamInfo<BadSite>& info) { return std::string(info.param.name); });

TEST_F(SiteFileTest, MissingFileNamesIt)
{
    try {
        readSiteFile((directory_ / "absent.json").string());
        FAIL() << "accepted";
    } catch (const InputError& error) {
        // A missing file is reported as unreadable, with its name in the message.
        EXPECT_NE(std::string(error.what()).find("cannot read the site file"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("absent.json"), std::string::npos);
    }
}

TEST(ExampleSiteFile, IsReadAsDocumented)
{
    // The example site kept in the source tree must read as its documentation describes.
    const SiteLayout site =
        readSiteFile(std::string(QUORLAX_SOURCE_DIR) + "/examples/site/site.json");
    ASSERT_EQ(site.lines.size(), 2u);
    EXPECT_EQ(site.lines[0].units.size(), 3u);
    EXPECT_EQ(site.lines[1].endpointText(), "TCP 192.0.2.10:502");
    EXPECT_DOUBLE_EQ(site.lines[0].units[2].intervalSeconds, 5.0);
    // The web outlet opened to the site network, and what operators may write.
    ASSERT_TRUE(site.http.has_value());
    // The http outlet's file paths resolve against the example site's folder, like the units'
    // paths.
    const std::string folder = std::string(QUORLAX_SOURCE_DIR) + "/examples/site/";
    EXPECT_EQ(site.http->listen.bindText(), "0.0.0.0:8443");
    EXPECT_EQ(site.http->certificate, folder + "tls/server.crt");
    EXPECT_EQ(site.http->key, folder + "tls/server.key");
    EXPECT_EQ(site.http->users, folder + "users.json");
    EXPECT_EQ(site.http->sessionSeconds, 28800);
    EXPECT_FALSE(site.http->loopbackReadOnly);
    // The first unit's writable ranges: the first lists the values it takes, the second a minimum
    // and maximum.
    const std::vector<WritableRange>& ranges = site.lines[0].units[0].ranges;
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].address, 13);
    EXPECT_EQ(ranges[0].name, "unit on/off");
    EXPECT_EQ(ranges[0].values, (std::vector<std::uint16_t>{85, 170}));
    EXPECT_EQ(ranges[1].address, 1);
    EXPECT_EQ(ranges[1].min, 180);
    EXPECT_EQ(ranges[1].max, 300);
    // 301 is above the maximum of 300, so the refusal names the register, its range and the value.
    EXPECT_EQ(ranges[1].refusal(301),
              "register 1 (set-point temperature in 0.1 °C) takes 180 to 300, not 301");
    // The bounds are inclusive: 180 is the minimum and is accepted, giving an empty refusal.
    EXPECT_EQ(ranges[1].refusal(180), "");
}
