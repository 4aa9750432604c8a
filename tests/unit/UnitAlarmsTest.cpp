// The fifteen unit alarms: which are reported, in which order, with which
// state and sequence number.

#include "DeviceHarness.h"

#include "wire/CallLine.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Links an alarm name, the key looked up in alarmSignalIdMap_, to the register that raises it.
struct AlarmRow {
    const char* name;
    std::size_t recordOffset;  // byte offset of its register in the record
};

// The unit's alarm registers, in reporting order, as the register map places them.
const AlarmRow kAlarmRows[] = {
    {"整机故障", 32},
    {"过滤器堵塞", 40},
    {"地面有水报警", 42},
    {"内风机故障", 52},
    {"压缩机故障", 54},
    {"电加热故障", 56},
    {"加湿器故障", 58},
    {"外机故障", 60},
    {"回风温度过高波动超限", 64},
    {"回风温度过低波动超限", 66},
    {"回风湿度过高波动超限", 68},
    {"回风湿度过低波动超限", 70},
    {"温度波动超限", 72},
    {"电源故障", 74},
    {"显示屏通讯故障", 76},
};

class UnitAlarms : public testing::Test {
protected:
    // Writes a 16-bit value in host byte order at a raw byte offset into data_, so the tests pin
    // each alarm to an offset without naming the record's fields.
    void setRecordWord(std::size_t offset, std::uint16_t value)
    {
        std::memcpy(reinterpret_cast<unsigned char*>(&harness.device.data_) + offset, &value,
                    sizeof value);
    }
    void bindAll()
    {
        for (std::size_t row = 0; row < std::size(kAlarmRows); ++row) {
            // Binds row 0 to ALM100, up to row 14 to ALM114.
            harness.device.alarmSignalIdMap_[kAlarmRows[row].name] = idOf(row);
        }
    }
    static std::string idOf(std::size_t row) { return "ALM" + std::to_string(100 + row); }
    // The expected line passes the ID in both ID positions, the alarm name as both value and
    // message, and level 2.
    static std::string report(const std::string& id, const std::string& name, bool state,
                              unsigned short sequence)
    {
        return callline::checkThresholdBool(2, id, id, name, name, state, sequence);
    }
    void runChecks()
    {
        // Resetting the counter before each check makes a cycle's sequence numbers start at 1.
        harness.device.checkSeq_ = 1;
        harness.device.RunCheckThreshold();
    }

    DeviceHarness harness;
};

TEST_F(UnitAlarms, AllFifteenBoundAreReportedInTableOrder)
{
    bindAll();
    // Values 1, 2 and 65535 all count as raised, so any non-zero word is active. Every bound alarm
    // is reported, raised or not, numbered 1 to 15, and the counter ends at 16.
    setRecordWord(kAlarmRows[0].recordOffset, 1);
    setRecordWord(kAlarmRows[4].recordOffset, 2);
    setRecordWord(kAlarmRows[14].recordOffset, 65535);
    runChecks();

    std::vector<std::string> expected;
    for (std::size_t row = 0; row < std::size(kAlarmRows); ++row) {
        const bool active = row == 0 || row == 4 || row == 14;
        expected.push_back(report(idOf(row), kAlarmRows[row].name, active,
                                  static_cast<unsigned short>(row + 1)));
    }
    EXPECT_EQ(harness.controller->calls, expected);
    EXPECT_EQ(harness.device.checkSeq_, 16);
}

// Each alarm reads its own register and no other.
TEST_F(UnitAlarms, EachAlarmReadsItsOwnRegister)
{
    bindAll();
    for (std::size_t raised = 0; raised < std::size(kAlarmRows); ++raised) {
        // The record is zeroed for each pass so only the one raised word is non-zero.
        std::memset(&harness.device.data_, 0, sizeof harness.device.data_);
        setRecordWord(kAlarmRows[raised].recordOffset, 65535);
        harness.controller->calls.clear();
        runChecks();
        ASSERT_EQ(harness.controller->calls.size(), std::size(kAlarmRows));
        for (std::size_t row = 0; row < std::size(kAlarmRows); ++row) {
            EXPECT_EQ(harness.controller->calls[row],
                      report(idOf(row), kAlarmRows[row].name, row == raised,
                             static_cast<unsigned short>(row + 1)))
                << "raised " << kAlarmRows[raised].name;
        }
    }
}

// Registers that raise no alarm: every word of the record outside the alarm rows.
TEST_F(UnitAlarms, OtherRegistersRaiseNothing)
{
    bindAll();
    // Every byte is set to 0xff and then only the alarm words are zeroed, so a raised report here
    // would have to come from some other word.
    std::memset(&harness.device.data_, 0xff, sizeof harness.device.data_);
    for (const AlarmRow& row : kAlarmRows) {
        setRecordWord(row.recordOffset, 0);
    }
    runChecks();
    ASSERT_EQ(harness.controller->calls.size(), std::size(kAlarmRows));
    for (std::size_t row = 0; row < std::size(kAlarmRows); ++row) {
        EXPECT_EQ(harness.controller->calls[row],
                  report(idOf(row), kAlarmRows[row].name, false,
                         static_cast<unsigned short>(row + 1)));
    }
}

TEST_F(UnitAlarms, TwoBoundAreNumberedOneAndTwoEveryCycle)
{
    // Bound out of order, yet reported in table order: 整机故障 (row 0) gets 1 and 电源故障 (offset 74,
    // row 13) gets 2. Since runChecks resets the counter, both cycles end at 3.
    harness.device.alarmSignalIdMap_["电源故障"] = "PWR";
    harness.device.alarmSignalIdMap_["整机故障"] = "UNIT";
    setRecordWord(74, 1);
    const std::vector<std::string> expected = {
        report("UNIT", "整机故障", false, 1),
        report("PWR", "电源故障", true, 2),
    };
    for (int cycle = 0; cycle < 2; ++cycle) {
        harness.controller->calls.clear();
        runChecks();
        EXPECT_EQ(harness.controller->calls, expected) << "cycle " << cycle;
        EXPECT_EQ(harness.device.checkSeq_, 3);
    }
}

TEST_F(UnitAlarms, NoneBoundReportsNothing)
{
    // A name that is not one of the fifteen rows is never looked at, so nothing is reported and
    // the counter stays at 1.
    harness.device.alarmSignalIdMap_["not an alarm of this unit"] = "X1";
    runChecks();
    EXPECT_TRUE(harness.controller->calls.empty());
    EXPECT_EQ(harness.device.checkSeq_, 1);
}

// An empty ID skips its alarm without taking a number: 地面有水报警 gets 2 instead of 3.
TEST_F(UnitAlarms, EmptyIdIsSkippedWithoutUsingASequenceNumber)
{
    harness.device.alarmSignalIdMap_["整机故障"] = "A";
    harness.device.alarmSignalIdMap_["过滤器堵塞"] = "";
    harness.device.alarmSignalIdMap_["地面有水报警"] = "C";
    runChecks();
    const std::vector<std::string> expected = {
        report("A", "整机故障", false, 1),
        report("C", "地面有水报警", false, 2),
    };
    EXPECT_EQ(harness.controller->calls, expected);
    EXPECT_EQ(harness.device.checkSeq_, 3);
}

TEST_F(UnitAlarms, SequenceWrapsFrom65535ToZero)
{
    harness.device.alarmSignalIdMap_["整机故障"] = "A";
    harness.device.alarmSignalIdMap_["外机故障"] = "B";
    // Set directly instead of through runChecks, which would reset the counter to 1. A gets 65535,
    // the counter wraps to 0 for B, and then ends at 1.
    harness.device.checkSeq_ = 65535;
    harness.device.RunCheckThreshold();
    const std::vector<std::string> expected = {
        report("A", "整机故障", false, 65535),
        report("B", "外机故障", false, 0),
    };
    EXPECT_EQ(harness.controller->calls, expected);
    EXPECT_EQ(harness.device.checkSeq_, 1);
}

TEST_F(UnitAlarms, OtherModesReportNothing)
{
    bindAll();
    // Even with every word raised, these modes issue no call and use no sequence number; reports
    // come only in the mode the other tests run with.
    std::memset(&harness.device.data_, 0xff, sizeof harness.device.data_);
    for (int mode : {0, 2, 3, 5, -1}) {
        harness.device.b_mode_ = mode;
        runChecks();
        EXPECT_TRUE(harness.controller->calls.empty()) << "mode " << mode;
        EXPECT_EQ(harness.device.checkSeq_, 1) << "mode " << mode;
    }
}

}  // namespace
