// The configuration file as the host reads it, and the change-report
// settings it takes from it for the device.

#include "../E2eSupport.h"
#include "site/DeviceConfig.h"
#include "wire/HostError.h"

#include <gtest/gtest.h>
#include <json/reader.h>

namespace {

// Returns the message of the InputError that readConfigFile throws for the file, so each test
// compares one string. A file that reads without error gives "no error", which then shows as the
// mismatch. Any other exception type passes through and fails the test.
std::string inputErrorOf(const std::string& path)
{
    try {
        readConfigFile(path);
    } catch (const InputError& error) {
        return error.what();
    }
    return "no error";
}

TEST(DeviceConfig, ReadsAJsonObject)
{
    ScratchDir dir;
    const auto path = dir.write("site.json", R"({"appSetting": {"b_mode": "5"}})");
    // readConfigFile hands back the parsed Json::Value, so nested members are reached with
    // operator[]. The value is written as the string "5", so it is read back with asString.
    EXPECT_EQ(readConfigFile(path)["appSetting"]["b_mode"].asString(), "5");
}

TEST(DeviceConfig, NamesFileLineAndColumnOfASyntaxError)
{
    ScratchDir dir;
    const auto path = dir.write("site.json", "{\n  \"a\": 1,\n  \"b\": tru\n}\n");
    EXPECT_EQ(inputErrorOf(path), "the configuration is not valid JSON: " + path +
                                      ":3:8: Syntax error: value, object or array expected.");
}

TEST(DeviceConfig, RefusesWhatIsNotAnObject)
{
    ScratchDir dir;
    const auto path = dir.write("site.json", "[1, 2]");
    // An array parses as JSON, so this message has no "not valid JSON" prefix. It puts the path
    // first and then says what the top level must be.
    EXPECT_EQ(inputErrorOf(path), path + ": the configuration must be a JSON object");
}

// The name becomes the gtest parameter name through the lambda at the end of the instantiation, so
// it must be a valid identifier and unique within the suite.
struct RefusedConfig {
    const char* name;
    std::string text;
    std::string error;  // after "the configuration is not valid JSON: FILE"
};

class ConfigRefused : public testing::TestWithParam<RefusedConfig> {};

TEST_P(ConfigRefused, WithWhereAndWhy)
{
    ScratchDir dir;
    const auto path = dir.write("site.json", GetParam().text);
    // Each case's error is appended straight after the path, so it begins with the ":LINE:COLUMN:
    // " it expects.
    EXPECT_EQ(inputErrorOf(path), "the configuration is not valid JSON: " + path + GetParam().error);
}

// Column checks: in the nested duplicate, the second "b_mode" opens at column 32. The bare run of
// 1000 brackets is refused at column 1001, just past its end. In the object case, `{"a": ` fills
// columns 1 to 6, so the 1000th bracket is at column 1006. The object itself takes a level there,
// which puts that bracket past 1000. The 5000-deep case shows that reading stops at the limit
// instead of going all the way down.
INSTANTIATE_TEST_SUITE_P(
    Strictly, ConfigRefused,
    testing::Values(
        RefusedConfig{"TextAfterTheDocument", "{\"a\": 1}\n{\"b\": 2}\n",
                      ":2:1: Extra non-whitespace after JSON value."},
        RefusedConfig{"KeyGivenTwice", "{\n  \"a\": 1,\n  \"a\": 2\n}\n",
                      ":3:3: Duplicate key: 'a'"},
        RefusedConfig{"NestedKeyGivenTwice",
                      "{\"appSetting\": {\"b_mode\": \"1\", \"b_mode\": \"5\"}}",
                      ":1:32: Duplicate key: 'b_mode'"},
        RefusedConfig{"NestedThousandDeepOpen", std::string(1000, '['),
                      ":1:1001: nested too deeply to read (more than 1000 levels)"},
        RefusedConfig{"NestedFiveThousandDeepInAnObject",
                      "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}",
                      ":1:1006: nested too deeply to read (more than 1000 levels)"}),
    [](const testing::TestParamInfo<RefusedConfig>& info) { return std::string(info.param.name); });

// Each member of "changeReport" gives one setting keyed by its member name. A test is enabled only
// when its key is present, and the key's number becomes its delta or period.
TEST(DeviceConfig, ChangeReportsTurnOnTheTestsThatAreGiven)
{
    Json::Value config;
    config["changeReport"]["A"]["absDelta"] = 0.5;
    config["changeReport"]["B"]["percentDelta"] = 10;
    config["changeReport"]["B"]["periodMinutes"] = 5;
    // An empty object is still accepted and gives an entry, with every test off.
    config["changeReport"]["C"] = Json::Value(Json::objectValue);
    const auto settings = readChangeReports(config, "site.json");
    ASSERT_EQ(settings.size(), 3u);

    const auto& a = settings.at("A");
    EXPECT_TRUE(a.absEnabled);
    EXPECT_EQ(a.absDelta, 0.5f);
    EXPECT_FALSE(a.percentEnabled || a.periodEnabled);
    const auto& b = settings.at("B");
    EXPECT_FALSE(b.absEnabled);
    EXPECT_TRUE(b.percentEnabled && b.periodEnabled);
    EXPECT_EQ(b.percentDelta, 10.0f);
    EXPECT_EQ(b.periodMinutes, 5.0f);
    // Every new setting starts with no report time and a last value of 0, whatever keys it was
    // given.
    for (const auto& entry : settings) {
        EXPECT_EQ(entry.second.lastReportTime, 0u);
        EXPECT_EQ(entry.second.lastReportValue, 0.0f);
    }
    const auto& c = settings.at("C");
    EXPECT_FALSE(c.absEnabled || c.percentEnabled || c.periodEnabled);
}

TEST(DeviceConfig, NoChangeReportMemberGivesNoSettings)
{
    Json::Value config;
    config["appSetting"]["b_mode"] = "1";
    // A configuration without "changeReport" gives an empty map, not an error.
    EXPECT_TRUE(readChangeReports(config, "site.json").empty());
}

struct WrongReport {
    const char* json;
    std::string message;
};

class ChangeReportRefused : public testing::TestWithParam<WrongReport> {};

TEST_P(ChangeReportRefused, NamingTheMember)
{
    Json::Value config;
    // All the case texts are well-formed JSON, so any refusal comes from readChangeReports and not
    // from parsing.
    Json::Reader().parse(GetParam().json, config);
    try {
        readChangeReports(config, "site.json");
        // FAIL ends the test here when nothing was thrown, so an accepted entry cannot pass
        // silently.
        FAIL() << "accepted";
    } catch (const InputError& error) {
        EXPECT_EQ(error.what(), GetParam().message);
    }
}

// Each message starts with the file name passed in and then gives the quoted member path down to
// the offending member. A key that is not known is named itself, with the three keys that are
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Members, ChangeReportRefused,
    testing::Values(
        WrongReport{R"({"changeReport": [1]})",
                    "site.json: \"changeReport\" must be an object keyed by signal ID"},
        WrongReport{R"({"changeReport": {"A": 0.5}})",
                    "site.json: \"changeReport\".\"A\" must be an object with \"absDelta\", "
                    "\"percentDelta\" or \"periodMinutes\""},
        WrongReport{R"({"changeReport": {"A": {"absDelta": -1}}})",
                    "site.json: \"changeReport\".\"A\".\"absDelta\" must be a number of 0 or more"},
        WrongReport{R"({"changeReport": {"A": {"periodMinutes": "5"}}})",
                    "site.json: \"changeReport\".\"A\".\"periodMinutes\" must be a number of 0 or "
                    "more"},
        WrongReport{R"({"changeReport": {"A": {"delta": 1}}})",
                    "site.json: \"changeReport\".\"A\".\"delta\" is not known; use \"absDelta\", "
                    "\"percentDelta\" or \"periodMinutes\""}));

}  // namespace
