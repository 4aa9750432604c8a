// The host's controller with a quorlax device on an in-memory unit: the
// trace lines, the alarms announced only when they change, the change
// reports with their signal names, and the counts of a run.

#include "DeviceHarness.h"
#include "site/HostController.h"

#include <gtest/gtest.h>
#include <memory>
#include <sstream>

namespace {

// These are the unit register addresses that the tests set to raise the two named alarms. A 1 at
// 55 gives 电源故障 and a 3 at 26 gives 整机故障, as the first test shows.
constexpr int kUnitFault = 26;
constexpr int kPowerFault = 55;

// `out` is declared before `controller` because members are built in declaration order, and the
// controller is constructed with a reference to `out`.
struct HostedDevice {
    std::ostringstream out;
    std::shared_ptr<HostController> controller;
    quorlax device;
    InMemoryUnit unit;

    explicit HostedDevice(bool trace)
        : controller(std::make_shared<HostController>(out, trace))
    {
        // 9 is the data ID that shows in every trace line. The signal IDs are put into the
        // device's alarm map directly, and they are the IDs the alarm changes carry.
        device.Init(controller, 9, Json::Value());
        device.alarmSignalIdMap_["整机故障"] = "0153015001";
        device.alarmSignalIdMap_["电源故障"] = "0153036001";
    }

    // One cycle has the device refresh and then lets the controller run against the in-memory unit
    // until it is idle. Both run inside captureStdout, so only what the controller writes to `out`
    // is checked.
    void runCycle()
    {
        captureStdout([&] {
            device.RefreshStatus();
            controller->runUntilIdle(unit);
        });
    }
};

std::vector<std::string> describe(const std::vector<AlarmChange>& changes)
{
    std::vector<std::string> lines;
    for (const auto& change : changes) {
        // The detail is added, after a space, only when it is not empty. A plain alarm reads as
        // "raised ID NAME".
        lines.push_back(std::string(change.raised ? "raised " : "cleared ") + change.id + " " +
                        change.name + (change.detail.empty() ? "" : " " + change.detail));
    }
    return lines;
}

TEST(HostController, AnnouncesAnAlarmOnlyWhenItChanges)
{
    HostedDevice hosted(false);
    hosted.unit.set(kPowerFault, 1);
    hosted.runCycle();
    EXPECT_EQ(describe(hosted.controller->takeAlarmChanges()),
              std::vector<std::string>{"raised 0153036001 电源故障"});

    // Same register values, same alarm state: takeAlarmChanges also emptied the queue, so nothing
    // new is announced.
    hosted.runCycle();
    EXPECT_TRUE(hosted.controller->takeAlarmChanges().empty());

    hosted.unit.set(kPowerFault, 0);
    hosted.unit.set(kUnitFault, 3);
    // One cycle both raises 整机故障 and clears 电源故障. The expected list has the raise first.
    hosted.runCycle();
    EXPECT_EQ(describe(hosted.controller->takeAlarmChanges()),
              (std::vector<std::string>{"raised 0153015001 整机故障",
                                        "cleared 0153036001 电源故障"}));
}

TEST(HostController, NamesALimitAlarmBySignalDirectionLimitAndLevelWithItsMessage)
{
    HostedDevice hosted(false);
    auto& host = *hosted.controller;
    host.CheckThresholdBool(hosted.device, 3, "回风温度", "0151011001001", "30", "当前值30高于阈值:30",
                            true, 1);
    // The same ID is already raised, so a second raise with another value adds no change.
    host.CheckThresholdBool(hosted.device, 3, "回风温度", "0151011001001", "29",
                            "当前值29高于阈值:30", true, 1);
    // Clearing gives "value 28" as its detail, in place of the message.
    host.CheckThresholdBool(hosted.device, 3, "回风温度", "0151011001001", "28", "", false, 1);
    host.CheckThresholdBool(hosted.device, 2, "送风湿度", "0151014001002", "9.5",
                            "当前值9.5低于阈值:10", true, 1);
    // The clearing keeps the name it was raised under: one alarm, one name.
    EXPECT_EQ(describe(host.takeAlarmChanges()),
              (std::vector<std::string>{
                  "raised 0151011001001 回风温度 above 30 (level 3) 当前值30高于阈值:30",
                  "cleared 0151011001001 回风温度 above 30 (level 3) value 28",
                  "raised 0151014001002 送风湿度 below 10 (level 2) 当前值9.5低于阈值:10"}));
    // Only limit alarms still raised are listed, as "NAME DIRECTION LIMIT (level N) [ID]". The
    // cleared 回风温度 is gone.
    EXPECT_EQ(host.activeLimitAlarms(),
              std::vector<std::string>{"送风湿度 below 10 (level 2) [0151014001002]"});
}

TEST(HostController, ChangeReportsCarryTheNameOfTheirThresholdCheck)
{
    HostedDevice hosted(false);
    // The threshold-check name maps to the signal ID and to the name that the report carries.
    hosted.device.aiSignalIdMap_["回风温度"] = {"0151011001", "回风温度"};
    hosted.device.aiSignalIdMap_["回风湿度"] = {"0151012001", "回风湿度"};
    // Only 0151011001 has a test enabled, so the cycle yields one report even though both signals
    // are read.
    hosted.device.baoSettings_["0151011001"].absEnabled = true;
    hosted.unit.set(22, 235);
    hosted.unit.set(23, 40);
    hosted.runCycle();
    const auto reports = hosted.controller->takeChangeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].signalId, "0151011001");
    EXPECT_EQ(reports[0].name, "回风温度");
    // Register 22 holds 235, and it reaches the report as 23.5.
    EXPECT_EQ(reports[0].value, 23.5f);
    EXPECT_TRUE(hosted.controller->takeChangeReports().empty());

    // A report that follows no threshold check has no name to show.
    hosted.controller->CheckAOReport(hosted.device, "X", 1.0f);
    // "X" has no entry in the signal map, so its report gets an empty name.
    EXPECT_EQ(hosted.controller->takeChangeReports().at(0).name, "");
}

TEST(HostController, TracesEveryCallWithTheDataId)
{
    HostedDevice hosted(true);
    // The first reply is dropped, so the first cycle traces the call and then the timeout. It
    // counts one failure and no completion.
    hosted.unit.dropNextReplies(1);
    hosted.runCycle();
    EXPECT_EQ(hosted.out.str(), "trace 9 read 1 4\ntrace 9 error timeout\n");
    EXPECT_EQ(hosted.controller->failures(), 1u);
    EXPECT_EQ(hosted.controller->lastFailure(), "timeout");
    EXPECT_EQ(hosted.controller->completions(), 0u);

    hosted.runCycle();
    // The second cycle goes through. It counts one completion and 14 replies, and its trace
    // includes the history save.
    EXPECT_EQ(hosted.controller->completions(), 1u);
    EXPECT_EQ(hosted.controller->replies(), 14u);
    EXPECT_NE(hosted.out.str().find("trace 9 SaveDeviceHistory 93\n"), std::string::npos);
}

TEST(HostController, WithoutTracePrintsNothing)
{
    HostedDevice hosted(false);
    hosted.runCycle();
    // Without trace, nothing is written to `out`, but the run still completes.
    EXPECT_EQ(hosted.out.str(), "");
    EXPECT_EQ(hosted.controller->completions(), 1u);
}

}  // namespace
