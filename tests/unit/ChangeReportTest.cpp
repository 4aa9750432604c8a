// Change reports of analog values: absolute, percentage and periodic tests,
// the setting copied from the fallback ID, and what a report records.

#include "DeviceHarness.h"

#include "wire/CallLine.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Setting = SMDVDevice::BAOSetting;

// A present-day clock, a multiple of 256 seconds.
constexpr std::time_t kT = 1700000000;
// Two distinct keys: a setting stored under one or the other decides whether CheckAOReport finds
// the signal's own entry or must copy the fallback's.
const char* const kSignalId = "ABCDEFGHIJ";
const char* const kFallbackId = "ABC6EFGH1J";

// Only the absolute test is enabled; every other field keeps Setting's default.
Setting absolute(float delta, float last)
{
    Setting setting;
    setting.absEnabled = true;
    setting.absDelta = delta;
    setting.lastReportValue = last;
    return setting;
}

Setting percentage(float delta, float last)
{
    Setting setting;
    setting.percentEnabled = true;
    setting.percentDelta = delta;
    setting.lastReportValue = last;
    return setting;
}

// The cases pass 7 as the value, equal to lastReportValue, so only elapsed time can make a report
// due.
Setting periodic(float minutes, std::uint32_t lastTime)
{
    Setting setting;
    setting.periodEnabled = true;
    setting.periodMinutes = minutes;
    setting.lastReportTime = lastTime;
    setting.lastReportValue = 7;
    return setting;
}

// One case: the stored setting, the value and wall time passed in, and whether a report is
// expected.
struct DueCase {
    const char* what;
    Setting setting;
    float value;
    std::time_t now;
    bool due;
};

class ChangeReport : public testing::Test {
protected:
    // Runs one case on a setting stored under the signal ID itself.
    void check(const DueCase& c)
    {
        // CheckAOReport takes its time from the wall clock, so each case sets it before the call.
        clock.setWall(c.now);
        // Clearing the map and the recorded calls keeps earlier cases from leaking into this one.
        harness.device.baoSettings_.clear();
        harness.device.baoSettings_[kSignalId] = c.setting;
        harness.controller->calls.clear();

        // The signal's own entry exists, so the fallback is never copied; the size check at the
        // end confirms no fallback entry was made.
        EXPECT_EQ(harness.device.CheckAOReport(kFallbackId, kSignalId, c.value), c.due)
            << c.what;
        const Setting& after = harness.device.baoSettings_.at(kSignalId);
        // A due report sends exactly one call line and moves the last value and time to this case;
        // otherwise the stored setting is left exactly as it was.
        if (c.due) {
            EXPECT_EQ(harness.controller->calls,
                      std::vector<std::string>{callline::checkAOReport(kSignalId, c.value)})
                << c.what;
            EXPECT_EQ(after.lastReportValue, c.value) << c.what;
            EXPECT_EQ(after.lastReportTime, static_cast<std::uint32_t>(c.now)) << c.what;
        } else {
            EXPECT_TRUE(harness.controller->calls.empty()) << c.what;
            EXPECT_EQ(after.lastReportValue, c.setting.lastReportValue) << c.what;
            EXPECT_EQ(after.lastReportTime, c.setting.lastReportTime) << c.what;
        }
        EXPECT_EQ(harness.device.baoSettings_.size(), 1u) << c.what;
    }

    // Declared before harness, so it is built first and destroyed last, keeping the clock sources
    // installed for the device's whole life.
    FixedClock clock{boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5)), kT};
    DeviceHarness harness;
};

TEST_F(ChangeReport, AbsoluteChange)
{
    // A band of 0.5 around 25: 25.5 and 24.5 sit on its edges and are not due, while 25.6 and 24.4
    // lie outside and are.
    const DueCase cases[] = {
        {"just above the band", absolute(0.5f, 25), 25.5f, kT, false},
        {"above the band", absolute(0.5f, 25), 25.6f, kT, true},
        {"just below the band", absolute(0.5f, 25), 24.5f, kT, false},
        {"below the band", absolute(0.5f, 25), 24.4f, kT, true},
        {"unchanged with no band", absolute(0, 25), 25, kT, false},
    };
    for (const DueCase& c : cases) {
        check(c);
    }
}

TEST_F(ChangeReport, PercentageChange)
{
    // 10 % of 50 is 5, so 45 and 55 are inclusive edges and only values beyond them are due.
    const DueCase cases[] = {
        {"at the upper bound", percentage(10, 50), 55, kT, false},
        {"over the upper bound", percentage(10, 50), 55.1f, kT, true},
        {"at the lower bound", percentage(10, 50), 45, kT, false},
        {"under the lower bound", percentage(10, 50), 44.9f, kT, true},
        // A fresh entry has 0 as last value: anything but 0 is due.
        {"fresh entry, zero", percentage(0, 0), 0, kT, false},
        {"fresh entry, small", percentage(0, 0), 0.001f, kT, true},
        {"fresh entry, negative", percentage(0, 0), -3, kT, true},
        // 23.1 x 110 is formed first, then divided by 100: the bound is the
        // float nearest 25.41, and the float just above it is due. Dividing
        // first (23.1 x 1.1) would give that float itself as the bound.
        {"just over 110 % of 23.1", percentage(10, 23.1f), std::nextafter(25.41f, 100.0f), kT,
         true},
    };
    for (const DueCase& c : cases) {
        check(c);
    }
}

// Below zero the band is the same width around the last value: -55 to -45.
TEST_F(ChangeReport, PercentageChangeOfNegativeLastValue)
{
    // With last value -50 the band is 5 wide on each side, as for +50; 0 is 50 away and due.
    const DueCase cases[] = {
        {"unchanged", percentage(10, -50), -50, kT, false},
        {"at the band's top", percentage(10, -50), -45, kT, false},
        {"at the band's bottom", percentage(10, -50), -55, kT, false},
        {"above the band", percentage(10, -50), -44.9f, kT, true},
        {"below the band", percentage(10, -50), -55.1f, kT, true},
        {"zero", percentage(10, -50), 0, kT, true},
    };
    for (const DueCase& c : cases) {
        check(c);
    }
}

// Whole seconds compared exactly: due once the period has fully passed.
TEST_F(ChangeReport, PeriodicReport)
{
    // One minute is 60 s: at T+60 exactly 60 s have passed and nothing is due, at T+61 it is. From
    // T+63 the period ends at T+123, so T+124 is the first due second; half a minute is 30 s, and
    // a last time of 0 leaves about kT seconds elapsed.
    const DueCase cases[] = {
        {"1 min, at the period", periodic(1, kT), 7, kT + 60, false},
        {"1 min, past the period", periodic(1, kT), 7, kT + 61, true},
        {"1 min, 2 s after the last", periodic(1, kT + 63), 7, kT + 65, false},
        {"1 min from T+63, at the period", periodic(1, kT + 63), 7, kT + 123, false},
        {"1 min from T+63, past it", periodic(1, kT + 63), 7, kT + 124, true},
        {"5 min, at the period", periodic(5, kT), 7, kT + 300, false},
        {"5 min, past the period", periodic(5, kT), 7, kT + 301, true},
        {"half a minute", periodic(0.5f, kT), 7, kT + 31, true},
        {"half a minute, at it", periodic(0.5f, kT), 7, kT + 30, false},
        {"never reported", periodic(15, 0), 7, kT, true},
    };
    for (const DueCase& c : cases) {
        check(c);
    }
}

TEST_F(ChangeReport, TestsDoNotStopOneAnother)
{
    // All three tests are on: an absolute band of 19 to 21, a percentage band of 10 to 30 around
    // 20, and a 60 s period from kT.
    Setting all = absolute(1, 20);
    all.percentEnabled = true;
    all.percentDelta = 50;
    all.periodEnabled = true;
    all.periodMinutes = 1;
    all.lastReportTime = kT;
    // 20.5 at kT+10 passes all three; 22 breaks only the absolute band and kT+61 only the period,
    // each alone being enough.
    const DueCase cases[] = {
        {"none due", all, 20.5f, kT + 10, false},
        {"only the absolute test", all, 22, kT + 10, true},
        {"only the periodic test", all, 20.5f, kT + 61, true},
        {"nothing enabled", Setting{}, 1000, kT + 100000, false},
    };
    for (const DueCase& c : cases) {
        check(c);
    }
}

TEST_F(ChangeReport, DriftIsMeasuredFromTheLastReport)
{
    harness.device.baoSettings_[kSignalId] = absolute(1, 20);
    // 20.6 is 0.6 from 20; 21.2 is 1.2 away and reported; 21.9 is then 0.7 from 21.2 though 1.9
    // from the first 20; 22.3 is 1.1 away and reported; 21.5 is 0.8 from 22.3.
    const std::vector<std::pair<float, bool>> values = {
        {20.6f, false}, {21.2f, true}, {21.9f, false}, {22.3f, true}, {21.5f, false}};
    for (const auto& [value, due] : values) {
        EXPECT_EQ(harness.device.CheckAOReport(kFallbackId, kSignalId, value), due) << value;
    }
    const std::vector<std::string> expected = {callline::checkAOReport(kSignalId, 21.2f),
                                               callline::checkAOReport(kSignalId, 22.3f)};
    EXPECT_EQ(harness.controller->calls, expected);
    EXPECT_EQ(harness.device.baoSettings_.at(kSignalId).lastReportValue, 22.3f);
}

TEST_F(ChangeReport, NoSettingUnderEitherIdIsNotReported)
{
    // An entry under an unrelated key must not be used, and no entry is created for either ID.
    harness.device.baoSettings_["OTHER"] = percentage(0, 0);
    EXPECT_FALSE(harness.device.CheckAOReport(kFallbackId, kSignalId, 5));
    EXPECT_FALSE(harness.device.CheckAOReport(kSignalId, kSignalId, 5));
    EXPECT_EQ(harness.device.baoSettings_.size(), 1u);
    EXPECT_TRUE(harness.controller->calls.empty());
}

TEST_F(ChangeReport, FallbackEqualToSignalIdIsAPlainLookup)
{
    // With both IDs equal the signal's entry is updated in place and no second entry appears.
    harness.device.baoSettings_[kSignalId] = absolute(1, 20);
    EXPECT_TRUE(harness.device.CheckAOReport(kSignalId, kSignalId, 22));
    EXPECT_EQ(harness.device.baoSettings_.size(), 1u);
    EXPECT_EQ(harness.device.baoSettings_.at(kSignalId).lastReportValue, 22);
}

TEST_F(ChangeReport, FallbackIsCopiedOnceAndThenIndependent)
{
    auto& settings = harness.device.baoSettings_;
    Setting fallback = absolute(1, 20);
    fallback.lastReportTime = kT - 5;
    settings[kFallbackId] = fallback;

    // The copy carries the last report's value and time along.
    EXPECT_FALSE(harness.device.CheckAOReport(kFallbackId, kSignalId, 20.5f));
    // The 20.5 check was not due, 0.5 being below the delta of 1, yet the copy was made with all
    // the fallback's fields.
    ASSERT_EQ(settings.count(kSignalId), 1u);
    EXPECT_TRUE(settings.at(kSignalId).absEnabled);
    EXPECT_EQ(settings.at(kSignalId).absDelta, 1);
    EXPECT_EQ(settings.at(kSignalId).lastReportValue, 20);
    EXPECT_EQ(settings.at(kSignalId).lastReportTime, static_cast<std::uint32_t>(kT - 5));

    // Later changes of the fallback no longer reach the signal.
    settings[kFallbackId].absDelta = 0.1f;
    // Had the copy followed the fallback, a delta of 0.1 would make 20.5 due; with its own delta
    // of 1 it is not, while 21.5, 1.5 away, is.
    EXPECT_FALSE(harness.device.CheckAOReport(kFallbackId, kSignalId, 20.5f));
    EXPECT_TRUE(harness.device.CheckAOReport(kFallbackId, kSignalId, 21.5f));
    EXPECT_EQ(settings.at(kSignalId).lastReportValue, 21.5f);
    // The report updates only the signal's copy; the fallback keeps its last value of 20.
    EXPECT_EQ(settings.at(kFallbackId).lastReportValue, 20);
    EXPECT_EQ(harness.controller->calls,
              std::vector<std::string>{callline::checkAOReport(kSignalId, 21.5f)});
}

}  // namespace
