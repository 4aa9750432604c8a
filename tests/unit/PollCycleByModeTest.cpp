// One whole poll cycle per signal-definition mode, configured the way a host
// configures a unit and read from the in-memory unit: every host call of the
// cycle, in order, compared at once.

#include "DeviceHarness.h"

#include "acquisition/PollChain.h"
#include "wire/CallLine.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Parses with jsoncpp. A parse error is recorded as a non-fatal failure, and whatever was parsed
// is returned so the test goes on.
Json::Value parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        ADD_FAILURE() << errors;
    }
    return value;
}

// The AI section has five entries. 设定温度 gives no name after its ID, and 不存在 names a member the
// record never fills. The ALARM section has two entries, one with a name after the comma.
const char* const kDefinitions =
    "[AI]\n"
    "回风温度 = ABCDEFGHIJ,XY\n"
    "回风湿度 = 0151012001,回风湿度\n"
    "设定温度 = 0151001001\n"
    "运行状态 = 0151016001,运行状态\n"
    "不存在 = 0151099001,缺失\n"
    "[ALARM]\n"
    "整机故障 = 0153015001\n"
    "电源故障 = 0153036001,电源\n";

// The mode-5 tables accept values both as strings and as numbers (see Up2). Entry a has up, up2
// and low limits, b has only a low limit, and c has an up limit of 0. The keys a, b and c are
// arbitrary; SignalName picks the signal.
const char* const kThresholdConfig = R"({
  "appSetting": { "b_mode": "5" },
  "thresholdSetting": {
    "a": { "ID": "0151011001", "SignalName": "回风温度",
           "UpValue": "23", "UpReconverValue": "22", "UpAlarmLevel": "3",
           "Up2Value": 30, "Up2ReconverValue": 29, "Up2AlarmLevel": 2,
           "LowValue": "15", "LowReconverValue": "16", "LowAlarmLevel": "3" },
    "b": { "ID": "0151012001", "SignalName": "回风湿度",
           "LowValue": "60", "LowReconverValue": "65", "LowAlarmLevel": "1" },
    "c": { "ID": "0151016001", "SignalName": "运行状态",
           "UpValue": "0", "UpReconverValue": "0", "UpAlarmLevel": "1" }
  }
})";

class PollCycleByMode : public testing::Test {
protected:
    PollCycleByMode()
    {
        harness.setRegister(1, 250);   // set-point temperature, 25.0
        harness.setRegister(22, 235);  // return-air temperature, 23.5
        harness.setRegister(23, 55);   // return-air humidity
        harness.setRegister(26, 1);    // whole-unit fault
        harness.setRegister(27, 1);    // run state: on
        // The definitions file is written before any test calls configure, so InitSetting can read
        // it.
        workDir.write("ini/quorlax.ini", kDefinitions);
    }

    void configure(const std::string& config)
    {
        // Anything InitSetting prints is captured and discarded.
        captureStdout([&] { harness.device.InitSetting(parse(config)); });
    }

    // Runs one poll cycle; returns what it wrote to standard output.
    std::string runCycle()
    {
        harness.controller->calls.clear();
        return captureStdout([&] { harness.runCycle(); });
    }

    // The fourteen reads with the unit's replies, then the record handed over.
    std::vector<std::string> pollAndHandOver() const
    {
        // Expected replies come from the unit's registers as they stand now, so this must run
        // after any setRegister of the test.
        std::vector<std::string> lines;
        for (const PollStep& step : kPollChain) {
            lines.push_back(callline::read(step.startRegister, step.registerCount));
            std::vector<unsigned short> values;
            for (int i = 0; i < step.registerCount; ++i) {
                values.push_back(harness.unit.get(step.startRegister + i));
            }
            lines.push_back(callline::reply(values.data(), values.size()));
        }
        lines.push_back(callline::sendSP(5156, harness.recordBytes(), 93, false));
        lines.push_back("Reset");
        return lines;
    }

    // Adds a mode's check calls, then the fixed tail of every completion: the batch check with no
    // rules and the history save.
    static std::vector<std::string> then(std::vector<std::string> lines,
                                         const std::vector<std::string>& more)
    {
        lines.insert(lines.end(), more.begin(), more.end());
        lines.push_back(callline::doBatchCheckThreshold(0));
        lines.push_back(callline::saveDeviceHistory(93));
        return lines;
    }

    ScopedWorkDir workDir;
    FixedClock clock{boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                              boost::posix_time::time_duration(8, 7, 9)),
                     1700000000};
    DeviceHarness harness{7};
};

TEST_F(PollCycleByMode, ModeOneAlarmsThresholdsAndChangeReports)
{
    // Mode 1 evaluates alarms, thresholds and change reports in one cycle.
    configure(R"({ "appSetting": { "b_mode": "1" } })");
    auto& settings = harness.device.baoSettings_;
    // Set under the derived ID only: copied to the signal ID, then due.
    settings["ABC6EFGH1J"].percentEnabled = true;
    // Moved by less than its band: not due.
    settings["0151012001"].absEnabled = true;
    // Humidity reads 55, the same as its last report, and a change of 0 is within a band of 1, so
    // no report is sent for it.
    settings["0151012001"].absDelta = 1;
    settings["0151012001"].lastReportValue = 55;

    EXPECT_EQ(runCycle(), "rvSize is 0\n");

    // Alarms come first, with sequence numbers 1 and 2; register 26 = 1 raises 整机故障, and 电源故障
    // stays clear. Threshold IDs replace the 4th character with 6 and the 9th with 1, so
    // 0151012001 becomes 0156012011. 设定温度 has no name, so its ID stands in as the name. Only
    // ABCDEFGHIJ gets a change report, because its setting was copied there from the derived ID.
    const std::vector<std::string> expected = then(
        pollAndHandOver(),
        {
            callline::checkThresholdBool(2, "0153015001", "0153015001", "整机故障", "整机故障",
                                         true, 1),
            callline::checkThresholdBool(2, "0153036001", "0153036001", "电源故障", "电源故障",
                                         false, 2),
            callline::checkThreshold("ABC6EFGH1J", "XY", 23.5f, 1),
            callline::checkAOReport("ABCDEFGHIJ", 23.5f),
            callline::checkThreshold("0156012011", "回风湿度", 55, 1),
            callline::checkThreshold("0156001011", "0151001001", 25, 1),
        });
    EXPECT_EQ(harness.controller->calls, expected);

    const Json::Value& document = harness.device.jsonData_;
    // The definition for 不存在 leaves a null member, and 运行状态 reads as text, so neither gets a
    // threshold call. The document still holds 44 members.
    ASSERT_TRUE(document.isMember("不存在"));
    EXPECT_TRUE(document["不存在"].isNull());
    EXPECT_EQ(document.size(), 44u);
    EXPECT_EQ(document["运行状态"].asString(), "开机");
}

TEST_F(PollCycleByMode, ModeFiveThresholdTablesKeepTheirStateAcrossCycles)
{
    // Mode 5 derives each rule's ID from the signal ID plus 001, 002 or 003 for the up, up2 and
    // low tables, e.g. 0151011001003.
    configure(kThresholdConfig);
    EXPECT_EQ(runCycle(), "rvSize is 0\n");
    // 23.5 is above the up limit 23, so level 3 is raised with its text. It is below 30 and above
    // 15, so the other two tables stay clear. Humidity 55 is under 60, so its low rule is raised.
    const std::vector<std::string> first = then(
        pollAndHandOver(),
        {
            callline::checkThresholdBool(3, "回风温度", "0151011001001", "23.5",
                                         "当前值23.5高于阈值:23", true, 1),
            callline::checkThresholdBool(2, "回风温度", "0151011001002", "23.5", "", false, 1),
            callline::checkThresholdBool(3, "回风温度", "0151011001003", "23.5", "", false, 1),
            callline::checkThresholdBool(1, "回风湿度", "0151012001003", "55",
                                         "当前值55低于阈值:60", true, 1),
        });
    EXPECT_EQ(harness.controller->calls, first);

    // In the same second: still rendered anew. 22.5 is above the recover
    // value 22, humidity 65 reaches its recover value.
    harness.setRegister(22, 225);
    harness.setRegister(23, 65);
    runCycle();
    const std::vector<std::string> second = then(
        pollAndHandOver(),
        {
            callline::checkThresholdBool(3, "回风温度", "0151011001001", "22.5",
                                         "当前值22.5高于阈值:23", true, 1),
            callline::checkThresholdBool(2, "回风温度", "0151011001002", "22.5", "", false, 1),
            callline::checkThresholdBool(3, "回风温度", "0151011001003", "22.5", "", false, 1),
            callline::checkThresholdBool(1, "回风湿度", "0151012001003", "65", "", false, 1),
        });
    // Humidity 65 reaches its recover value 65, so its low rule clears while the temperature alarm
    // holds.
    EXPECT_EQ(harness.controller->calls, second);
}

// Modes 3 and 2 evaluate nothing, whatever an earlier mode-1 setting loaded,
// and leave the document unrendered.
TEST_F(PollCycleByMode, ModesThreeAndTwoOnlyHandTheRecordOver)
{
    const std::vector<std::string> configs = {
        R"({ "appSetting": { "b_mode": "3" },
             "thresholdSetting": { "回风温度": { "ID": "0151011001" } } })",
        R"({ "appSetting": { "b_mode": 2 } })",
    };
    for (const std::string& config : configs) {
        // Each config gets a fresh harness with register 26 set and a return-air reading, which
        // mode 1 would turn into calls.
        DeviceHarness unit{7};
        unit.setRegister(26, 1);
        unit.setRegister(22, 235);
        captureStdout([&] {
            // Loading mode 1 first fills the signal maps. The asserts then show those maps survive
            // the second load, yet nothing is evaluated from them.
            unit.device.InitSetting(parse(R"({ "appSetting": { "b_mode": "1" } })"));
            unit.device.InitSetting(parse(config));
        });
        ASSERT_EQ(unit.device.alarmSignalIdMap_.size(), 2u);
        ASSERT_EQ(unit.device.aiSignalIdMap_.size(), 5u);

        const std::string out = captureStdout([&] { unit.runCycle(); });
        EXPECT_EQ(out, "rvSize is 0\n") << config;
        std::vector<std::string> expected;
        for (const PollStep& step : kPollChain) {
            expected.push_back(callline::read(step.startRegister, step.registerCount));
            std::vector<unsigned short> values;
            for (int i = 0; i < step.registerCount; ++i) {
                values.push_back(unit.unit.get(step.startRegister + i));
            }
            expected.push_back(callline::reply(values.data(), values.size()));
        }
        // In these modes the only calls between the reads and the fixed tail are the record
        // hand-over and Reset.
        expected = then(expected, {callline::sendSP(5156, unit.recordBytes(), 93, false),
                                   "Reset"});
        EXPECT_EQ(unit.controller->calls, expected) << config;
        // A document that stays null shows the record was never rendered.
        EXPECT_TRUE(unit.device.jsonData_.isNull()) << config;
    }
}

}  // namespace
