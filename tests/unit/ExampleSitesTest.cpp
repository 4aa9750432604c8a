// The example sites under examples/: each configures a device the way a
// site would, and binds what a site needs.

#include "DeviceHarness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <set>

namespace {

// Rooted at QUORLAX_SOURCE_DIR, so reading a site's files does not depend on the directory the
// test runs in, while the relative "ini" target in the mode-1 test does.
const std::filesystem::path kExamples = std::filesystem::path(QUORLAX_SOURCE_DIR) / "examples";

// Parses examples/<site>/config.json. A file that cannot be opened or parsed is recorded as a
// non-fatal failure with the reader's messages, and whatever config was read is still returned, so
// the test goes on and fails at its own checks.
Json::Value readConfig(const std::string& site)
{
    std::ifstream in(kExamples / site / "config.json");
    Json::Value config;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(in, config)) << reader.getFormattedErrorMessages();
    return config;
}

// True only for a non-empty string of ASCII digits. An empty id is false, so an unset signal id
// fails the checks that use it.
bool isDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Only the top level is scanned, and jsoncpp's isNumeric takes int, uint and real but not bool.
// The alarms inside the AlertArray object are therefore never counted here.
std::set<std::string> numericMembers(const Json::Value& document)
{
    std::set<std::string> names;
    for (const std::string& name : document.getMemberNames()) {
        if (document[name].isNumeric()) {
            names.insert(name);
        }
    }
    return names;
}

// Each test gets its own work directory and harness. Members are built in declaration order, so
// workDir is in place before the harness is built and is torn down after it.
class ExampleSite : public testing::Test {
protected:
    ScopedWorkDir workDir;
    DeviceHarness harness{7};
};

// The site's ini tree is copied into ./ini in the current directory before InitSetting and the
// cycle, so it must exist by the time the config is applied.
TEST_F(ExampleSite, Mode1BindsEveryNumericSignalAndEveryUnitAlarm)
{
    std::filesystem::copy(kExamples / "mode1" / "ini", "ini",
                          std::filesystem::copy_options::recursive);
    captureStdout([&] {
        harness.device.InitSetting(readConfig("mode1"));
        harness.runCycle();
    });
    ASSERT_EQ(harness.device.b_mode_, 1);
    const Json::Value& document = harness.device.jsonData_;
    ASSERT_TRUE(document.isObject());

    // Mode 1 renders 17 numeric top-level members, and the signal map must bind exactly those: no
    // member left out, none bound that is not rendered.
    const std::set<std::string> numeric = numericMembers(document);
    EXPECT_EQ(numeric.size(), 17u);
    std::set<std::string> bound;
    std::set<std::string> ids;
    for (const auto& [member, signal] : harness.device.aiSignalIdMap_) {
        bound.insert(member);
        EXPECT_TRUE(isDigits(signal.first) && signal.first.size() >= 9) << member;
        EXPECT_FALSE(signal.second.empty()) << member;
        // Each signal id also stands for a threshold id, made by setting its 4th character to '6'
        // and its 9th to '1'. For example, 0151011001 gives 0156011011. Both go into one set, so a
        // signal id that equals another signal's threshold id fails the insert.
        std::string thresholdId = signal.first;
        thresholdId[3] = '6';
        thresholdId[8] = '1';
        EXPECT_TRUE(ids.insert(signal.first).second) << signal.first;
        EXPECT_TRUE(ids.insert(thresholdId).second) << thresholdId;
    }
    EXPECT_EQ(bound, numeric);

    std::set<std::string> alarms;
    // Alarm ids share the same set, so an alarm id equal to any signal id or derived threshold id
    // is reported. The alarm names must be exactly the 15 members of AlertArray.
    for (const auto& [alarm, signalId] : harness.device.alarmSignalIdMap_) {
        alarms.insert(alarm);
        EXPECT_TRUE(isDigits(signalId) && signalId.size() >= 9) << alarm;
        EXPECT_TRUE(ids.insert(signalId).second) << signalId;
    }
    const std::vector<std::string> alertNames = document["AlertArray"].getMemberNames();
    EXPECT_EQ(alertNames.size(), 15u);
    EXPECT_EQ(alarms, std::set<std::string>(alertNames.begin(), alertNames.end()));
    // The example leaves the serial line at slave 1 and 9600 baud.
    EXPECT_EQ(harness.device.slaveAddress_, 1);
    EXPECT_EQ(harness.device.baudRate_, 9600);
}

TEST_F(ExampleSite, Mode5LimitsTheAirTemperaturesAndHumidities)
{
    captureStdout([&] {
        harness.device.InitSetting(readConfig("mode5"));
        harness.runCycle();
    });
    ASSERT_EQ(harness.device.b_mode_, 5);
    const std::set<std::string> numeric = numericMembers(harness.device.jsonData_);
    const std::set<std::string> airSignals = {"回风温度", "回风湿度", "送风温度", "送风湿度"};

    // Binds each threshold map to the last three digits its alarm ids must end in, and to the side
    // of the limit it guards.
    struct Table {
        const ThresholdMap& map;
        const char* suffix;
        bool upper;
    };
    const Table tables[] = {
        {harness.device.upThresholdMap_, "001", true},
        {harness.device.up2ThresholdMap_, "002", true},
        {harness.device.lowThresholdMap_, "003", false},
        {harness.device.low2ThresholdMap_, "004", false},
    };
    for (const Table& table : tables) {
        SCOPED_TRACE(table.suffix);
        // Every limit must belong to a signal rendered as a number. Its alarm id must have at
        // least 12 digits, and element 4 of the tuple must be positive.
        for (const auto& [name, tuple] : table.map) {
            SCOPED_TRACE(name);
            EXPECT_EQ(numeric.count(name), 1u);
            const std::string& alarmId = std::get<0>(tuple);
            ASSERT_GE(alarmId.size(), 12u);
            EXPECT_TRUE(isDigits(alarmId));
            EXPECT_EQ(alarmId.substr(alarmId.size() - 3), table.suffix);
            // The recover value lies on the safe side of the limit.
            if (table.upper) {
                // For an upper limit of 28, a recover value of 27 passes and 28 fails. For a lower
                // limit, the recover value must lie above the limit.
                EXPECT_LT(std::get<2>(tuple), std::get<1>(tuple));
            } else {
                EXPECT_GT(std::get<2>(tuple), std::get<1>(tuple));
            }
            EXPECT_GT(std::get<4>(tuple), 0);
        }
    }
    // Both first tables must cover exactly the four air signals, while the second tables may cover
    // fewer.
    std::set<std::string> upper;
    std::set<std::string> lower;
    for (const auto& entry : harness.device.upThresholdMap_) upper.insert(entry.first);
    for (const auto& entry : harness.device.lowThresholdMap_) lower.insert(entry.first);
    EXPECT_EQ(upper, airSignals);
    EXPECT_EQ(lower, airSignals);
    // A second limit, where given, lies beyond the first.
    for (const auto& [name, tuple] : harness.device.up2ThresholdMap_) {
        // A name in a second table with no first limit makes at() throw std::out_of_range, which
        // gtest reports as a failure of this test.
        EXPECT_GT(std::get<1>(tuple), std::get<1>(harness.device.upThresholdMap_.at(name)));
    }
    for (const auto& [name, tuple] : harness.device.low2ThresholdMap_) {
        EXPECT_LT(std::get<1>(tuple), std::get<1>(harness.device.lowThresholdMap_.at(name)));
    }
}

// Only InitSetting runs, with no cycle, so the output checked is the listing InitSetting prints.
TEST_F(ExampleSite, Mode3ListsEveryMemberComplete)
{
    const std::string out =
        captureStdout([&] { harness.device.InitSetting(readConfig("mode3")); });
    ASSERT_EQ(harness.device.b_mode_, 3);
    EXPECT_EQ(out.find("is missing"), std::string::npos);
    std::size_t listed = 0;
    // Searching for the preceding newline counts only lines that start with "mobile:", so a match
    // on the very first output line is not counted. Restarting at at + 1 counts each match once.
    for (std::size_t at = out.find("\nmobile:"); at != std::string::npos;
         at = out.find("\nmobile:", at + 1)) {
        ++listed;
    }
    EXPECT_EQ(listed, 4u);
    // The threshold id 0156011011 is listed before the signal id 0151011001, from which it is
    // derived by the 4th/9th character rule used in the mode-1 test.
    EXPECT_NE(out.find("mobile:回风温度:0156011011;0151011001;1; level:0 value:0\n"),
              std::string::npos);
}

}  // namespace
