// The threshold tables of "thresholdSetting" (mode 5) and its listing in
// the log (mode 3).

#include "DeviceHarness.h"
#include "JsonText.h"

#include <gtest/gtest.h>

namespace {

// b_mode is set as text. Threshold text is parsed with jsonText only when non-empty, so "" leaves
// thresholdSetting absent, which differs from the literal "null".
Json::Value configuration(const char* mode, const std::string& thresholdSetting)
{
    Json::Value config;
    config["appSetting"]["b_mode"] = mode;
    if (!thresholdSetting.empty()) {
        config["thresholdSetting"] = jsonText(thresholdSetting);
    }
    return config;
}

class ThresholdTables : public testing::Test {
protected:
    // Runs InitSetting in mode "5" and returns everything it printed to stdout.
    std::string initMode5(const std::string& thresholdSetting)
    {
        return captureStdout(
            [&] { harness.device.InitSetting(configuration("5", thresholdSetting)); });
    }
    // The order up, up2, low, low2 matches the ID suffixes 001 to 004 checked in
    // AllFourLimitsInTableOrder.
    std::vector<ThresholdMap*> tables()
    {
        auto& device = harness.device;
        return {&device.upThresholdMap_, &device.up2ThresholdMap_, &device.lowThresholdMap_,
                &device.low2ThresholdMap_};
    }

    ScopedWorkDir workDir;
    // Device number 7 is the number printed in the "InitSetting 7" and "7 ... is missing" lines.
    DeviceHarness harness{7};
};

// The member's own key ("return") is not used. Each limit's ID is the entry ID plus its table's
// suffix, "001" for Up and "004" for Low2. Text values are read as numbers, tables with no members
// stay empty, and only the mode line is printed.
TEST_F(ThresholdTables, EachLimitGoesIntoItsTableWithItsSuffix)
{
    const std::string out = initMode5(R"({
        "return": {"ID": "0151011001", "SignalName": "回风温度",
                   "UpValue": "28", "UpReconverValue": "27", "UpAlarmLevel": "3",
                   "Low2Value": "10", "Low2ReconverValue": "11", "Low2AlarmLevel": "2"}})");
    EXPECT_EQ(out, "InitSetting 7 b_mode_:5\n");
    EXPECT_EQ(harness.device.upThresholdMap_,
              (ThresholdMap{{"回风温度", ThresholdTuple("0151011001001", 28.0f, 27.0f, false, 3)}}));
    EXPECT_EQ(harness.device.low2ThresholdMap_,
              (ThresholdMap{{"回风温度", ThresholdTuple("0151011001004", 10.0f, 11.0f, false, 2)}}));
    EXPECT_TRUE(harness.device.up2ThresholdMap_.empty());
    EXPECT_TRUE(harness.device.lowThresholdMap_.empty());
}

// All values here are JSON numbers, including the ID, which still becomes "1234567890" before the
// suffix is appended; each of the four tables gets one entry keyed by SignalName.
TEST_F(ThresholdTables, AllFourLimitsInTableOrder)
{
    initMode5(R"({"s": {"ID": 1234567890, "SignalName": "送风湿度",
        "UpValue": 80, "UpReconverValue": 75, "UpAlarmLevel": 3,
        "Up2Value": 90, "Up2ReconverValue": 85, "Up2AlarmLevel": 2,
        "LowValue": 25, "LowReconverValue": 30, "LowAlarmLevel": 3,
        "Low2Value": 15, "Low2ReconverValue": 20, "Low2AlarmLevel": 1}})");
    const char* suffixes[] = {"001", "002", "003", "004"};
    const float limits[] = {80, 90, 25, 15};
    const auto all = tables();
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(suffixes[i]);
        ASSERT_EQ(all[i]->size(), 1u);
        const ThresholdTuple& tuple = all[i]->at("送风湿度");
        EXPECT_EQ(std::get<0>(tuple), std::string("1234567890") + suffixes[i]);
        EXPECT_EQ(std::get<1>(tuple), limits[i]);
    }
}

// One limit of one entry, set straight through AddThresholdEntry.
TEST(AddThresholdEntry, SetsALimitOnlyWhenAllThreeMembersHaveText)
{
    // One entry document, whether a limit should be added, and the limit, recover value and level
    // expected when it is.
    struct Case {
        const char* entry;
        bool set;
        float limit;
        float recover;
        int level;
    };
    // Text is read for its leading number: " 7" gives 7, "+4" gives 4, "12.5abc" gives 12.5, "1e1"
    // gives 10, "abc" and "x1" give 0. Levels are cut to integers, so "2.7" and 2.7 give 2, and
    // true as a limit gives 0. A member that is missing, null or "" adds nothing.
    const Case cases[] = {
        {R"({"UpValue": "28", "UpReconverValue": "27", "UpAlarmLevel": "3"})", true, 28, 27, 3},
        {R"({"UpValue": 28.5, "UpReconverValue": 27, "UpAlarmLevel": 3})", true, 28.5f, 27, 3},
        {R"({"UpValue": "-5.25", "UpReconverValue": " 7", "UpAlarmLevel": "+4"})", true, -5.25f, 7,
         4},
        {R"({"UpValue": "28", "UpReconverValue": "27", "UpAlarmLevel": "2.7"})", true, 28, 27, 2},
        {R"({"UpValue": "abc", "UpReconverValue": "12.5abc", "UpAlarmLevel": "x1"})", true, 0,
         12.5f, 0},
        {R"({"UpValue": true, "UpReconverValue": "1e1", "UpAlarmLevel": 2.7})", true, 0, 10, 2},
        {R"({"UpReconverValue": "27", "UpAlarmLevel": "3"})", false, 0, 0, 0},
        {R"({"UpValue": "28", "UpAlarmLevel": "3"})", false, 0, 0, 0},
        {R"({"UpValue": "28", "UpReconverValue": "27"})", false, 0, 0, 0},
        {R"({"UpValue": null, "UpReconverValue": "27", "UpAlarmLevel": "3"})", false, 0, 0, 0},
        {R"({"UpValue": "", "UpReconverValue": "27", "UpAlarmLevel": "3"})", false, 0, 0, 0},
        {R"({"UpValue": "28", "UpReconverValue": "", "UpAlarmLevel": "3"})", false, 0, 0, 0},
        {R"({"UpValue": "28", "UpReconverValue": "27", "UpAlarmLevel": ""})", false, 0, 0, 0},
        // Tested in order: the empty limit ends it before the array is read.
        {R"({"UpValue": "", "UpReconverValue": [1], "UpAlarmLevel": "3"})", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // A fresh table per case, so an empty table after the call shows that nothing was added.
        ThresholdMap table;
        // Arguments: the entry, signal name, base ID, the three member names, the suffix, and the
        // table to fill.
        QuorlaxBase::AddThresholdEntry(jsonText(c.entry), "回风温度", "0151011001", "UpValue",
                                       "UpReconverValue", "UpAlarmLevel", "001", table);
        if (!c.set) {
            EXPECT_TRUE(table.empty());
            continue;
        }
        EXPECT_EQ(table, (ThresholdMap{{"回风温度", ThresholdTuple("0151011001001", c.limit,
                                                                   c.recover, false, c.level)}}));
    }
}

TEST(AddThresholdEntry, ReplacesTheEntryOfTheSameNameAndClearsItsActiveFlag)
{
    // The existing entry is active, with its own ID and level; the call replaces the whole tuple,
    // which leaves the active flag false.
    ThresholdMap table{{"回风温度", ThresholdTuple("old001", 1, 1, true, 9)}};
    QuorlaxBase::AddThresholdEntry(
        jsonText(R"({"UpValue": 28, "UpReconverValue": 27, "UpAlarmLevel": 3})"), "回风温度",
        "0151011001", "UpValue", "UpReconverValue", "UpAlarmLevel", "001", table);
    EXPECT_EQ(table.at("回风温度"), ThresholdTuple("0151011001001", 28.0f, 27.0f, false, 3));
}

// An array as the limit throws Json::LogicError, and the table is left empty.
TEST(AddThresholdEntry, MemberThatIsAnArrayEndsWithTheJsonTypeError)
{
    ThresholdMap table;
    EXPECT_THROW(QuorlaxBase::AddThresholdEntry(
                     jsonText(R"({"UpValue": [28], "UpReconverValue": 27, "UpAlarmLevel": 3})"),
                     "回风温度", "0151011001", "UpValue", "UpReconverValue", "UpAlarmLevel",
                     "001", table),
                 Json::LogicError);
    EXPECT_TRUE(table.empty());
}

// Skipped: a non-object member, an ID that is missing, empty or null, and a SignalName that is
// missing or empty. The one usable entry still loads.
TEST_F(ThresholdTables, UnusableEntriesAreSkippedAndTheOthersLoad)
{
    initMode5(R"({
        "a_not_object": 5,
        "b_no_id": {"SignalName": "回风温度", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
        "c_empty_id": {"ID": "", "SignalName": "回风温度", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
        "d_null_id": {"ID": null, "SignalName": "回风温度", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
        "e_no_name": {"ID": "0151011001", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
        "f_empty_name": {"ID": "0151011001", "SignalName": "", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
        "g_good": {"ID": "0151013001", "SignalName": "送风温度", "UpValue": 24, "UpReconverValue": 23, "UpAlarmLevel": 3}
    })");
    EXPECT_EQ(harness.device.upThresholdMap_,
              (ThresholdMap{{"送风温度", ThresholdTuple("0151013001001", 24.0f, 23.0f, false, 3)}}));
}

// JSON objects iterate in key order, so "a" is read before "b". b's Up replaces a's Up, while a's
// Low survives because b has none; replacement is per table, not per entry.
TEST_F(ThresholdTables, SameSignalNameLaterMemberNameWinsPerLimit)
{
    // Member order is name order, whatever the order in the text.
    initMode5(R"({
        "b": {"ID": "0151011002", "SignalName": "回风温度",
              "UpValue": 30, "UpReconverValue": 29, "UpAlarmLevel": 2},
        "a": {"ID": "0151011001", "SignalName": "回风温度",
              "UpValue": 28, "UpReconverValue": 27, "UpAlarmLevel": 3,
              "LowValue": 15, "LowReconverValue": 16, "LowAlarmLevel": 3}})");
    EXPECT_EQ(harness.device.upThresholdMap_.at("回风温度"),
              ThresholdTuple("0151011002001", 30.0f, 29.0f, false, 2));
    EXPECT_EQ(harness.device.lowThresholdMap_.at("回风温度"),
              ThresholdTuple("0151011001003", 15.0f, 16.0f, false, 3));
}

// The second call starts from empty tables. The active flag set by hand is gone, the Up2 entry the
// second text lacks disappears, and b's Low entry is added.
TEST_F(ThresholdTables, EveryMode5CallRebuildsFromNothing)
{
    initMode5(R"({"a": {"ID": "0151011001", "SignalName": "回风温度",
        "UpValue": 28, "UpReconverValue": 27, "UpAlarmLevel": 3,
        "Up2Value": 32, "Up2ReconverValue": 31, "Up2AlarmLevel": 2}})");
    std::get<3>(harness.device.upThresholdMap_.at("回风温度")) = true;

    initMode5(R"({"a": {"ID": "0151011001", "SignalName": "回风温度",
        "UpValue": 28, "UpReconverValue": 27, "UpAlarmLevel": 3},
                  "b": {"ID": "0151012001", "SignalName": "回风湿度",
        "LowValue": 30, "LowReconverValue": 35, "LowAlarmLevel": 3}})");
    EXPECT_EQ(harness.device.upThresholdMap_,
              (ThresholdMap{{"回风温度", ThresholdTuple("0151011001001", 28.0f, 27.0f, false, 3)}}));
    EXPECT_TRUE(harness.device.up2ThresholdMap_.empty());
    EXPECT_EQ(harness.device.lowThresholdMap_.size(), 1u);
}

// Every table is filled first so that emptying is visible. Settings that are absent, null, empty
// or not an object clear all four tables and print only the mode line. In mode 5 even "[1, 2]"
// does not throw.
TEST_F(ThresholdTables, MissingEmptyOrNonObjectSettingEmptiesEveryTable)
{
    const std::string full = R"({"a": {"ID": "0151011001", "SignalName": "回风温度",
        "UpValue": 28, "UpReconverValue": 27, "UpAlarmLevel": 3,
        "Up2Value": 32, "Up2ReconverValue": 31, "Up2AlarmLevel": 2,
        "LowValue": 15, "LowReconverValue": 16, "LowAlarmLevel": 3,
        "Low2Value": 10, "Low2ReconverValue": 11, "Low2AlarmLevel": 2}})";
    for (const std::string setting : {"", "null", "{}", "[]", "\"text\"", "[1, 2]"}) {
        SCOPED_TRACE(setting);
        initMode5(full);
        for (ThresholdMap* table : tables()) {
            ASSERT_EQ(table->size(), 1u);
        }
        const std::string out = initMode5(setting);
        EXPECT_EQ(out, "InitSetting 7 b_mode_:5\n");
        for (ThresholdMap* table : tables()) {
            EXPECT_TRUE(table->empty());
        }
    }
}

// Member a loads its Up limit; b loads its Up limit before its object-valued LowValue throws. So
// up holds two entries, low none, and slaveAddress_ is still 1, not the 9 in modbus.slave.
TEST_F(ThresholdTables, TypeErrorEndsInitSettingAndKeepsWhatWasLoaded)
{
    Json::Value config = configuration("5", R"({
        "a": {"ID": "0151011001", "SignalName": "回风温度",
              "UpValue": 28, "UpReconverValue": 27, "UpAlarmLevel": 3},
        "b": {"ID": "0151012001", "SignalName": "回风湿度",
              "UpValue": 70, "UpReconverValue": 65, "UpAlarmLevel": 3,
              "LowValue": {"v": 30}, "LowReconverValue": 35, "LowAlarmLevel": 3}})");
    config["modbus"]["slave"] = 9;
    EXPECT_THROW(captureStdout([&] { harness.device.InitSetting(config); }), Json::LogicError);
    EXPECT_EQ(harness.device.upThresholdMap_.size(), 2u);
    EXPECT_TRUE(harness.device.lowThresholdMap_.empty());
    EXPECT_EQ(harness.device.slaveAddress_, 1);
}

TEST_F(ThresholdTables, OtherModesLeaveTheTablesAsTheyAre)
{
    initMode5(R"({"a": {"ID": "0151011001", "SignalName": "回风温度",
        "UpValue": 28, "UpReconverValue": 27, "UpAlarmLevel": 3}})");
    // Modes 3, 1 and 0 with an empty setting leave the one loaded Up entry in place.
    for (const char* mode : {"3", "1", "0"}) {
        captureStdout([&] { harness.device.InitSetting(configuration(mode, "{}")); });
        EXPECT_EQ(harness.device.upThresholdMap_.size(), 1u) << mode;
    }
}

TEST_F(ThresholdTables, Mode3ListsEachMemberWithTheHostLevelAndValue)
{
    // Host values for one signal, which the mode 3 listing prints next to that member.
    harness.device.signalLevelMap_["回风温度"] = 2;
    harness.device.signalValueMap_["回风温度"] = 23.5f;
    const std::string out = captureStdout([&] {
        harness.device.InitSetting(configuration("3", R"({
            "回风温度": {"NMAlarmID": "0156011011", "ID": "0151011001", "SignalNumber": 1},
            "送风温度": {"ID": 151013001},
            "x_bare": {},
            "y_scalar": 5,
            "z_null": null})"));
    });
    // Lines "here 1" and "here 2" come first, then each member in key order, so the ASCII names
    // precede the others. Each object member prints one "is missing" line per absent field, then a
    // "mobile:" line with level and value. Scalars and null print only "here". A numeric ID prints
    // without its leading zero.
    EXPECT_EQ(out,
              "InitSetting 7 b_mode_:3\n"
              "here 1\n"
              "here 2\n"
              "here x_bare\n"
              "7 NMAlarmID is missing\n"
              "7 ID is missing\n"
              "7 SignalNumber is missing\n"
              "mobile:x_bare:;;; level:0 value:0\n"
              "here y_scalar\n"
              "here z_null\n"
              "here 回风温度\n"
              "mobile:回风温度:0156011011;0151011001;1; level:2 value:23.5\n"
              "here 送风温度\n"
              "7 NMAlarmID is missing\n"
              "7 SignalNumber is missing\n"
              "mobile:送风温度:;151013001;; level:0 value:0\n");
    // The host tables gained a zero entry for every listed object member.
    EXPECT_EQ(harness.device.signalLevelMap_,
              (std::map<std::string, int>{{"x_bare", 0}, {"回风温度", 2}, {"送风温度", 0}}));
    // Listing adds zero entries to both host maps for object members only: x_bare, the two named
    // signals, but not y_scalar or z_null.
    EXPECT_EQ(harness.device.signalValueMap_.size(), 3u);
    for (ThresholdMap* table : tables()) {
        EXPECT_TRUE(table->empty());
    }
}

TEST_F(ThresholdTables, Mode3WithoutSettingOrWithAScalarListsNoMembers)
{
    // Absent or null settings print only "here 1". A scalar, text, or an empty array or object
    // also prints "here 2" but lists no members.
    const std::pair<std::string, std::string> cases[] = {
        {"", "here 1\n"},
        {"null", "here 1\n"},
        {"5", "here 1\nhere 2\n"},
        {"\"text\"", "here 1\nhere 2\n"},
        {"[]", "here 1\nhere 2\n"},
        {"{}", "here 1\nhere 2\n"},
    };
    for (const auto& [setting, expected] : cases) {
        SCOPED_TRACE(setting);
        const std::string out = captureStdout(
            [&] { harness.device.InitSetting(configuration("3", setting)); });
        EXPECT_EQ(out, "InitSetting 7 b_mode_:3\n" + expected);
    }
}

TEST_F(ThresholdTables, Mode3RefusesANonEmptyArray)
{
    // A non-empty array throws in mode 3, unlike mode 5, and slaveAddress_ is still 1, not the
    // configured 9.
    Json::Value config = configuration("3", R"([{"ID": "0151011001"}])");
    config["modbus"]["slave"] = 9;
    EXPECT_THROW(captureStdout([&] { harness.device.InitSetting(config); }), Json::LogicError);
    EXPECT_EQ(harness.device.slaveAddress_, 1);
}

}  // namespace
