// The host's loop with a quorlax device on an in-memory unit: cycles
// completed and failed, writes after the first completion, the document
// for scripts, and a stop request.

#include "DeviceHarness.h"
#include "site/PollLoop.h"

#include <gtest/gtest.h>
#include <memory>
#include <sstream>

namespace {

// The in-memory unit, except that request number `silentAt` (counted from
// 1) goes unanswered.
class SilentOnce : public ModbusTransport {
public:
    SilentOnce(InMemoryUnit& unit, std::size_t silentAt) : unit_(unit), silentAt_(silentAt) {}

    ModbusAnswer readRegisters(int slave, int start, int count) override
    {
        return silent() ? ModbusAnswer::failed(FailureKind::Timeout)
                        : unit_.readRegisters(slave, start, count);
    }
    ModbusAnswer writeRegister(int slave, int address, int value) override
    {
        return silent() ? ModbusAnswer::failed(FailureKind::Timeout)
                        : unit_.writeRegister(slave, address, value);
    }
    ModbusAnswer writeRegisters(int slave, int start,
                                const std::vector<unsigned short>& values) override
    {
        return silent() ? ModbusAnswer::failed(FailureKind::Timeout)
                        : unit_.writeRegisters(slave, start, values);
    }

private:
    // Every request of any kind counts, read or write, silent or not. The first call yields 1, so
    // a silentAt of 0 never matches and leaves every request answered. A silent request returns a
    // Timeout without reaching the unit.
    bool silent() { return ++requests_ == silentAt_; }

    InMemoryUnit& unit_;
    std::size_t silentAt_;
    std::size_t requests_ = 0;
};

struct LoopRig {
    std::ostringstream out;
    std::shared_ptr<HostController> controller;
    quorlax device;
    InMemoryUnit unit;
    ConsoleReport report;

    // The controller writes to `out`, and so does the report; Init binds the device to it with
    // data id 1 and a null JSON value.
    LoopRig() : controller(std::make_shared<HostController>(out, false)), report(out)
    {
        device.Init(controller, 1, Json::Value());
    }

    // Each call builds a new SilentOnce, so request numbering restarts at 1 for every run, even
    // when one rig runs twice.
    PollStatistics run(const PollSettings& settings, std::size_t silentAt = 0,
                       const volatile std::sig_atomic_t& stop = kNeverStop)
    {
        SilentOnce transport(unit, silentAt);
        PollStatistics statistics;
        captureStdout([&] {
            statistics = PollLoop(device, *controller, transport, report, settings).run(stop);
        });
        return statistics;
    }

    // A stop flag that stays 0, the default when a test does not stop the loop.
    static const volatile std::sig_atomic_t kNeverStop;
};

const volatile std::sig_atomic_t LoopRig::kNeverStop = 0;

// An interval of 0 runs the cycles one after another with no wait.
PollSettings backToBack(long cycles)
{
    PollSettings settings;
    settings.intervalSeconds = 0;
    settings.cycles = cycles;
    return settings;
}

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // The search resumes one character after each match, so overlapping matches are counted too.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(PollLoop, EveryCycleCompletesOnAnAnsweringUnit)
{
    LoopRig rig;
    rig.unit.set(22, 250);
    const PollStatistics statistics = rig.run(backToBack(3));
    EXPECT_EQ(statistics.cycles, 3);
    EXPECT_EQ(statistics.completed, 3);
    EXPECT_EQ(statistics.failed, 0);
    // 42 = 3 cycles × 14 reads, every one answered.
    EXPECT_EQ(statistics.replies, 42u);
    EXPECT_FALSE(statistics.interrupted);
    // Register 22 was set to 250 and must show as 25, once per completed cycle.
    EXPECT_EQ(countOf(rig.out.str(), "  回风温度 25 "), 3u) << rig.out.str();
}

TEST(PollLoop, ASilentRequestFailsItsCycleAndTheNextStartsOver)
{
    LoopRig rig;
    // Request 19 is the fifth of cycle 2.
    const PollStatistics statistics = rig.run(backToBack(3), 19);
    EXPECT_EQ(statistics.cycles, 3);
    EXPECT_EQ(statistics.completed, 2);
    EXPECT_EQ(statistics.failed, 1);
    EXPECT_EQ(statistics.failures, 1u);
    // Cycle 1 gives 14 replies and cycle 2 gives 4 before its silent fifth (14 + 5 = 19). Cycle 3
    // starts the chain over and gives 14 more.
    EXPECT_EQ(statistics.replies, 14u + 4u + 14u);
    // Which read of the chain, the request itself, the slave and the cause.
    EXPECT_EQ(countOf(rig.out.str(), "cycle 2 failed: read 5 of 14, function 3 start "), 1u)
        << rig.out.str();
    EXPECT_EQ(countOf(rig.out.str(), ", slave 1: timeout\n"), 1u) << rig.out.str();
    EXPECT_EQ(countOf(rig.out.str(), "cycle 3 completed"), 1u) << rig.out.str();
    // No retries were configured, so the silent request is not sent again.
    EXPECT_EQ(statistics.retries, 0u);
}

TEST(PollLoop, ARetryHidesASilentRequestFromTheDevice)
{
    LoopRig rig;
    PollSettings settings = backToBack(3);
    settings.retries = 1;
    // With one retry, the silent 19th request is sent again as the 20th and answered, so cycle 2
    // completes and the total stays at 42 replies.
    const PollStatistics statistics = rig.run(settings, 19);
    EXPECT_EQ(statistics.completed, 3);
    EXPECT_EQ(statistics.failures, 0u);
    EXPECT_EQ(statistics.retries, 1u);
    EXPECT_EQ(statistics.replies, 42u);
}

// name labels the instantiated test, wrongEcho makes the unit echo something else, silentAt picks
// the unanswered request (0 for none), and line is the text the output must hold.
struct WriteOutcome {
    const char* name;
    bool wrongEcho;
    std::size_t silentAt;
    std::string line;
};

class PollLoopWrites : public testing::TestWithParam<WriteOutcome> {};

TEST_P(PollLoopWrites, FollowTheFirstCompletedCycle)
{
    const WriteOutcome& outcome = GetParam();
    LoopRig rig;
    rig.unit.setWrongEcho(outcome.wrongEcho);
    PollSettings settings = backToBack(2);
    // A single-register write, 13=85, sent with function 6, and a two-register write at 7.
    settings.writes = {WriteRequest{13, {85}}, WriteRequest{7, {1, 2}}};
    const PollStatistics statistics = rig.run(settings, outcome.silentAt);
    EXPECT_EQ(statistics.completed, 2);
    EXPECT_NE(rig.out.str().find(outcome.line), std::string::npos) << rig.out.str();
    // Written once, after cycle 1 and before cycle 2.
    EXPECT_EQ(countOf(rig.out.str(), "write 13=85: "), 1u);
    // The write at 7 comes last, yet it still comes before cycle 2 completes.
    EXPECT_LT(rig.out.str().find("write 7=1,2: "), rig.out.str().find("cycle 2 completed"));
    // The write at 13 comes first, yet it still comes after cycle 1 completes.
    EXPECT_GT(rig.out.str().find("write 13=85: "), rig.out.str().find("cycle 1 completed"));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PollLoopWrites,
    testing::Values(
        WriteOutcome{"Acknowledged", false, 0,
                     "write 13=85: acknowledged by the unit (1)\n"
                     "write 7=1,2: acknowledged by the unit (1)\n"},
        WriteOutcome{"WrongEcho", true, 0,
                     "write 13=85: the unit echoed something else (3)\n"
                     "write 7=1,2: the unit echoed something else (3)\n"},
        // Requests 1 to 14 are cycle 1; the single write is the 15th.
        WriteOutcome{"NoAnswer", false, 15,
                     "write 13=85: no answer from the unit (-1): function 6 start 13 count 1, "
                     "slave 1: timeout\n"
                     "write 7=1,2: acknowledged by the unit (1)\n"}),
    [](const testing::TestParamInfo<WriteOutcome>& info) { return std::string(info.param.name); });

TEST(PollLoop, WritesWaitForAFirstCompletedCycle)
{
    LoopRig rig;
    PollSettings settings = backToBack(2);
    settings.writes = {WriteRequest{13, {85}}};
    // Cycle 1 fails at its first request; cycle 2 completes, then the write.
    rig.run(settings, 1);
    const std::string out = rig.out.str();
    EXPECT_LT(out.find("cycle 1 failed"), out.find("cycle 2 completed"));
    EXPECT_GT(out.find("write 13=85: acknowledged"), out.find("cycle 2 completed"));
    // The write really reached the unit, not only the report.
    EXPECT_EQ(rig.unit.get(13), 85);
}

TEST(PollLoop, JsonPrintsTheDocumentTextAsItStands)
{
    LoopRig rig;
    PollSettings settings = backToBack(2);
    settings.json = true;
    rig.run(settings);
    // The buffer is 64 KiB; length tells how much of it code 801 filled, and the string is cut to
    // that.
    std::string text(64 * 1024, '\0');
    int length = 0;
    captureStdout([&] {
        rig.device.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()),
                                   length);
    });
    text.resize(static_cast<std::size_t>(length));
    ASSERT_EQ(text.back(), '\n');
    // In JSON mode the document text is printed unchanged once per completed cycle, so 2 cycles
    // give 2 copies and no "cycle " lines.
    EXPECT_EQ(countOf(rig.out.str(), text), 2u) << rig.out.str();
    EXPECT_EQ(countOf(rig.out.str(), "cycle "), 0u);
}

TEST(PollLoop, AStopRequestEndsTheLoopBeforeTheNextCycle)
{
    LoopRig rig;
    // The flag is already 1 when run starts, so the loop ends before any request reaches the unit.
    const volatile std::sig_atomic_t stopped = 1;
    const PollStatistics statistics = rig.run(backToBack(0), 0, stopped);
    EXPECT_TRUE(statistics.interrupted);
    EXPECT_EQ(statistics.cycles, 0);
    EXPECT_EQ(rig.unit.requestCount(), 0u);
}

}  // namespace
