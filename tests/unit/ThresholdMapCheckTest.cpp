// Threshold tables checked against the document: hysteresis, messages and
// which members count as values.

#include "DeviceHarness.h"

#include "wire/CallLine.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

// kSignal is both the member looked up in jsonData_ and the key of every table entry in these
// tests, so it also appears as the signal name in each expected call line.
const char* const kSignal = "回风温度";

// One poll cycle: the value written into the document, and the active flag and message the check
// must report for it; an inactive step always expects an empty message.
struct Step {
    float value;
    bool active;
    const char* message;
};

class ThresholdMapCheck : public testing::Test {
protected:
    // Feeds the values one per poll cycle through one table; returns the reports.
    std::vector<std::string> run(ThresholdMap& table, bool upper, const std::vector<Step>& steps)
    {
        std::vector<std::string> reports;
        for (const Step& step : steps) {
            harness.device.jsonData_[kSignal] = step.value;
            // Clearing before each check keeps what one CheckSignalThresholdMap call issued
            // separate, so the returned list is exactly the per-cycle reports in order, with none
            // repeated.
            harness.controller->calls.clear();
            harness.device.CheckSignalThresholdMap(table, upper);
            reports.insert(reports.end(), harness.controller->calls.begin(),
                           harness.controller->calls.end());
        }
        return reports;
    }
    // Builds one checkThresholdBool line per step with the sequence number fixed at 1, so a match
    // also proves each cycle issued exactly one call; valueTexts[i] is the value as the device
    // prints it and must have an entry for every step.
    static std::vector<std::string> expectedReports(const std::string& alarmId, int level,
                                                    const std::vector<Step>& steps,
                                                    const std::vector<std::string>& valueTexts)
    {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            lines.push_back(callline::checkThresholdBool(level, kSignal, alarmId, valueTexts[i],
                                                         steps[i].message, steps[i].active, 1));
        }
        return lines;
    }

    DeviceHarness harness;
};

// Limit 30, recover 28: 29 stays quiet, 30 trips (the limit counts), 29 stays active because it is
// still above 28, 28 clears (the recover value counts) and 31 trips again.
TEST_F(ThresholdMapCheck, UpperLimitWithHysteresis)
{
    ThresholdMap& table = harness.device.upThresholdMap_;
    table[kSignal] = ThresholdTuple("SIG001", 30.0f, 28.0f, false, 2);
    const std::vector<Step> steps = {
        {29, false, ""},
        {30, true, "当前值30高于阈值:30"},
        {29, true, "当前值29高于阈值:30"},
        {28, false, ""},
        {31, true, "当前值31高于阈值:30"},
    };
    EXPECT_EQ(run(table, true, steps),
              expectedReports("SIG001", 2, steps, {"29", "30", "29", "28", "31"}));
    // The fourth tuple member is the stored active flag, left set by the last step of 31.
    EXPECT_TRUE(std::get<3>(table[kSignal]));
}

// Mirror of the upper case with limit 10 and recover 12: 11 is quiet, 10 trips, 11 stays active
// below 12, 12 clears, and 9.5 trips again and is printed as "9.5".
TEST_F(ThresholdMapCheck, LowerLimitWithHysteresis)
{
    ThresholdMap& table = harness.device.lowThresholdMap_;
    table[kSignal] = ThresholdTuple("SIG003", 10.0f, 12.0f, false, 4);
    const std::vector<Step> steps = {
        {11, false, ""},
        {10, true, "当前值10低于阈值:10"},
        {11, true, "当前值11低于阈值:10"},
        {12, false, ""},
        {9.5f, true, "当前值9.5低于阈值:10"},
    };
    EXPECT_EQ(run(table, false, steps),
              expectedReports("SIG003", 4, steps, {"11", "10", "11", "12", "9.5"}));
}

// NaN compares false: an inactive entry stays inactive, an active one stays active.
TEST_F(ThresholdMapCheck, NanValueChangesNoState)
{
    // An inactive entry fed NaN reports inactive with no message; an active one reports active and
    // prints the value as "nan"; a later 28 still clears it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ThresholdMap& table = harness.device.upThresholdMap_;
    table[kSignal] = ThresholdTuple("SIG001", 30.0f, 28.0f, false, 1);
    const std::vector<Step> steps = {
        {nan, false, ""},
        {30, true, "当前值30高于阈值:30"},
        {nan, true, "当前值nan高于阈值:30"},
        {28, false, ""},
    };
    EXPECT_EQ(run(table, true, steps),
              expectedReports("SIG001", 1, steps, {"nan", "30", "nan", "28"}));
}

// A recover value beyond the limit makes a value between the two alternate.
TEST_F(ThresholdMapCheck, RecoverBeyondLimitAlternates)
{
    // With limit 30 and recover 32, 31 trips because 31 >= 30; once active, 31 <= 32 clears it;
    // once cleared, 31 trips again, so each cycle flips the state.
    ThresholdMap& table = harness.device.upThresholdMap_;
    table[kSignal] = ThresholdTuple("SIG001", 30.0f, 32.0f, false, 1);
    const std::vector<Step> steps = {
        {31, true, "当前值31高于阈值:30"},
        {31, false, ""},
        {31, true, "当前值31高于阈值:30"},
    };
    EXPECT_EQ(run(table, true, steps), expectedReports("SIG001", 1, steps, {"31", "31", "31"}));
}

// 25.1f cannot be held exactly in a float, so the report prints the stored value, 25.1000004, both
// as the current value and as the limit.
TEST_F(ThresholdMapCheck, ValuesAreQuotedAsTheFloatsTheyAre)
{
    ThresholdMap& table = harness.device.upThresholdMap_;
    table[kSignal] = ThresholdTuple("SIG001", 25.1f, 20.0f, false, 2);
    const std::vector<Step> steps = {{25.1f, true, "当前值25.1000004高于阈值:25.1000004"}};
    EXPECT_EQ(run(table, true, steps), expectedReports("SIG001", 2, steps, {"25.1000004"}));
}

// Each table has its own entry and flag for the same signal. At 31 only up (limit 30) is active;
// at 36 both are; at 32 up stays active while up2 clears because 32 <= 33. Each reports with its
// own level, 2 or 3.
TEST_F(ThresholdMapCheck, UpAndUp2OfOneSignalKeepTheirOwnState)
{
    auto& device = harness.device;
    device.upThresholdMap_[kSignal] = ThresholdTuple("S001", 30.0f, 28.0f, false, 2);
    device.up2ThresholdMap_[kSignal] = ThresholdTuple("S002", 35.0f, 33.0f, false, 3);
    struct Cycle {
        float value;
        std::vector<std::string> reports;
    };
    const std::vector<Cycle> cycles = {
        {31,
         {callline::checkThresholdBool(2, kSignal, "S001", "31", "当前值31高于阈值:30", true, 1),
          callline::checkThresholdBool(3, kSignal, "S002", "31", "", false, 1)}},
        {36,
         {callline::checkThresholdBool(2, kSignal, "S001", "36", "当前值36高于阈值:30", true, 1),
          callline::checkThresholdBool(3, kSignal, "S002", "36", "当前值36高于阈值:35", true,
                                       1)}},
        {32,
         {callline::checkThresholdBool(2, kSignal, "S001", "32", "当前值32高于阈值:30", true, 1),
          callline::checkThresholdBool(3, kSignal, "S002", "32", "", false, 1)}},
    };
    for (const Cycle& cycle : cycles) {
        device.jsonData_[kSignal] = cycle.value;
        harness.controller->calls.clear();
        device.CheckSignalThresholdMap(device.upThresholdMap_, true);
        device.CheckSignalThresholdMap(device.up2ThresholdMap_, true);
        // The expected lines come in call order, up first and then up2, one line each per cycle.
        EXPECT_EQ(harness.controller->calls, cycle.reports) << "value " << cycle.value;
    }
}

// Only JSON numbers are values; anything else leaves the entry as it was.
TEST_F(ThresholdMapCheck, MembersThatAreNotNumbersKeepTheState)
{
    struct MemberCase {
        const char* what;
        Json::Value member;
        bool reported;
    };
    const std::vector<MemberCase> cases = {
        {"real", Json::Value(29.0), true},
        {"integer", Json::Value(29), true},
        {"unsigned", Json::Value(29u), true},
        {"text", Json::Value("29"), false},
        {"boolean", Json::Value(true), false},
        {"null", Json::Value(), false},
        {"array", Json::Value(Json::arrayValue), false},
        {"object", Json::Value(Json::objectValue), false},
    };
    for (const MemberCase& c : cases) {
        auto& device = harness.device;
        // The entry starts active and 29 lies between recover 28 and limit 30. A number therefore
        // keeps it active and reports it, while a non-number must report nothing and leave the
        // flag unchanged.
        device.upThresholdMap_[kSignal] = ThresholdTuple("SIG001", 30.0f, 28.0f, true, 2);
        // Resetting the document to an empty object each pass keeps the previous case's member
        // from being seen.
        device.jsonData_ = Json::Value(Json::objectValue);
        device.jsonData_[kSignal] = c.member;
        harness.controller->calls.clear();
        device.CheckSignalThresholdMap(device.upThresholdMap_, true);
        const std::vector<std::string> expected =
            c.reported ? std::vector<std::string>{callline::checkThresholdBool(
                             2, kSignal, "SIG001", "29", "当前值29高于阈值:30", true, 1)}
                       : std::vector<std::string>{};
        EXPECT_EQ(harness.controller->calls, expected) << c.what;
        EXPECT_TRUE(std::get<3>(device.upThresholdMap_[kSignal])) << c.what;
    }
}

// The entry whose signal has no member is passed over without a report and keeps its active flag.
// Only the entry with a member is checked: 12 is not below limit 10, so it reports inactive.
TEST_F(ThresholdMapCheck, MissingMemberIsSkippedAndNotAdded)
{
    auto& device = harness.device;
    device.lowThresholdMap_["送风温度"] = ThresholdTuple("A003", 10.0f, 12.0f, true, 1);
    device.lowThresholdMap_[kSignal] = ThresholdTuple("B003", 10.0f, 12.0f, false, 1);
    device.jsonData_[kSignal] = 12.0;
    device.CheckSignalThresholdMap(device.lowThresholdMap_, false);
    const std::vector<std::string> expected = {
        callline::checkThresholdBool(1, kSignal, "B003", "12", "", false, 1)};
    EXPECT_EQ(harness.controller->calls, expected);
    EXPECT_TRUE(std::get<3>(device.lowThresholdMap_["送风温度"]));
    // Confirms that looking up the absent member did not insert it into the document.
    EXPECT_FALSE(device.jsonData_.isMember("送风温度"));
}

// Two cases. A null document with a filled table must stay null after the check. An empty table
// must report nothing even though the document now holds a value. Calls are not cleared in
// between, so the final check covers both.
TEST_F(ThresholdMapCheck, NullDocumentOrEmptyTableReportsNothing)
{
    auto& device = harness.device;
    device.upThresholdMap_[kSignal] = ThresholdTuple("SIG001", 30.0f, 28.0f, false, 2);
    device.CheckSignalThresholdMap(device.upThresholdMap_, true);
    EXPECT_TRUE(device.jsonData_.isNull());

    device.jsonData_[kSignal] = 40.0;
    device.CheckSignalThresholdMap(device.lowThresholdMap_, false);
    EXPECT_TRUE(harness.controller->calls.empty());
}

}  // namespace
