// quorlax-host against a unit that answers wrongly once: a repeated, late,
// trickled or cut reply, or one from another transaction, unit or slave,
// with another protocol, count, function or echoed address, or a bad
// checksum. Whatever the stray frame, it never becomes data: every record
// the host hands over is what the unit holds, and the cycle after the one it
// disturbed completes.

#include "E2eSupport.h"

#include <chrono>
#include <gtest/gtest.h>

namespace {

const std::string kMisbehavingUnit = QUORLAX_MISBEHAVING_UNIT;
constexpr int kTimeoutMs = 300;
// The read of registers 13 and 14, the third request of a cycle; and the
// fifth, a one-register read like the four around it.
constexpr long kTwoRegisterRead = 3;
constexpr long kOneRegisterRead = 5;
// A write after the first cycle's fourteen reads.
constexpr long kTheWrite = 15;

enum class Line { Tcp, Rtu };

struct StrayFrame {
    const char* name;
    Line line;
    const char* fault;
    long at;
    int delayMs;
    // A stray frame that only costs the request it arrives in, when the
    // reply to that request still comes and is taken.
    bool everyCycleCompletes;
    bool malformed;  // counted as a malformed reply
};

// What the misbehaving unit holds: register R is 1000 + R.
std::map<int, int> strayUnitValues()
{
    std::map<int, int> values;
    for (int address = 1; address <= 65; ++address) {
        values[address] = 1000 + address;
    }
    return values;
}

std::string statisticsLine(const std::string& out)
{
    const auto lines = linesStartingWith(out, "statistics: ");
    return lines.empty() ? std::string() : lines.back();
}

class HostAfterAStrayFrame : public testing::TestWithParam<StrayFrame> {};

TEST_P(HostAfterAStrayFrame, TakesNoStrayDataAndCompletesTheNextCycle)
{
    const StrayFrame& stray = GetParam();
    BackgroundProgram unit({kMisbehavingUnit, stray.line == Line::Tcp ? "--tcp" : "--pty",
                            "--fault", stray.fault, "--at", std::to_string(stray.at),
                            "--delay-ms", std::to_string(stray.delayMs)});
    const std::string where = unit.readLine();
    ASSERT_FALSE(where.empty()) << unit.wait().err;

    std::vector<std::string> arguments{kHostProgram, stray.line == Line::Tcp ? "--tcp" : "--rtu",
                                       where, "--cycles", "3", "--interval", "0.7",
                                       "--timeout", std::to_string(kTimeoutMs), "--trace",
                                       "--retries", "0"};
    if (stray.at == kTheWrite) {
        // The value the register holds, so the records stay the same.
        arguments.insert(arguments.end(), {"--write", "13=1013"});
    }
    const ProgramResult run = runProgram(arguments);
    // A write the unit did not acknowledge fails the run.
    ASSERT_EQ(run.exitStatus, stray.at == kTheWrite ? 1 : 0) << run.err << run.out;

    const auto records = linesStartingWith(run.out, "trace 1 SendSP 5156 93 false ");
    ASSERT_FALSE(records.empty()) << run.out;
    const std::string expected = "trace 1 SendSP 5156 93 false " + recordHexWithoutTime(strayUnitValues());
    for (const auto& record : records) {
        EXPECT_EQ(record.rfind(expected, 0), 0u) << record;
    }
    const std::string statistics = statisticsLine(run.out);
    if (stray.everyCycleCompletes) {
        EXPECT_EQ(statistics.rfind("statistics: 3 cycles, 3 completed, 0 failed;", 0), 0u)
            << run.out;
    } else {
        EXPECT_EQ(linesStartingWith(run.out, "cycle 2 completed at ").size(), 1u) << run.out;
        EXPECT_EQ(linesStartingWith(run.out, "cycle 3 completed at ").size(), 1u) << run.out;
    }
    EXPECT_EQ(statistics.find("malformed replies)") != std::string::npos, stray.malformed)
        << statistics;
    if (stray.at == kTheWrite) {
        const auto writes = linesStartingWith(run.out, "write ");
        ASSERT_EQ(writes.size(), 1u) << run.out;
        EXPECT_EQ(writes[0].rfind("write 13=1013: no answer from the unit (-1): function 6 start "
                                  "13 count 1, slave 1: ",
                                  0),
                  0u)
            << writes[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostAfterAStrayFrame,
    testing::Values(
        StrayFrame{"TcpDuplicate", Line::Tcp, "duplicate", kTwoRegisterRead, 20, true, false},
        StrayFrame{"TcpStaleFirst", Line::Tcp, "stale-first", kOneRegisterRead, 0, true, false},
        StrayFrame{"TcpLate", Line::Tcp, "late", kTwoRegisterRead, 450, false, false},
        StrayFrame{"TcpTrickle", Line::Tcp, "trickle", kTwoRegisterRead, 40, false, false},
        StrayFrame{"TcpTruncated", Line::Tcp, "truncated", kTwoRegisterRead, 0, false, false},
        StrayFrame{"TcpWrongId", Line::Tcp, "wrong-id", kTwoRegisterRead, 0, false, false},
        StrayFrame{"TcpWrongUnit", Line::Tcp, "wrong-unit", kTwoRegisterRead, 0, false, true},
        StrayFrame{"TcpWrongProtocol", Line::Tcp, "wrong-protocol", kTwoRegisterRead, 0, false,
                   true},
        StrayFrame{"TcpWrongCount", Line::Tcp, "wrong-count", kTwoRegisterRead, 0, false, true},
        StrayFrame{"TcpLongestCount", Line::Tcp, "longest-count", kTwoRegisterRead, 0, false,
                   true},
        StrayFrame{"TcpWrongFunction", Line::Tcp, "wrong-function", kTwoRegisterRead, 0, false,
                   true},
        StrayFrame{"TcpWrongAddressEcho", Line::Tcp, "wrong-address", kTheWrite, 0, true, true},
        StrayFrame{"TcpWriteWrongId", Line::Tcp, "wrong-id", kTheWrite, 0, true, false},
        StrayFrame{"TcpWriteWrongUnit", Line::Tcp, "wrong-unit", kTheWrite, 0, true, true},
        StrayFrame{"RtuDuplicate", Line::Rtu, "duplicate", kOneRegisterRead, 0, false, true},
        StrayFrame{"RtuStaleFirst", Line::Rtu, "stale-first", kOneRegisterRead, 0, false, true},
        StrayFrame{"RtuLate", Line::Rtu, "late", kOneRegisterRead, 450, false, false},
        StrayFrame{"RtuTrickle", Line::Rtu, "trickle", kTwoRegisterRead, 40, false, false},
        StrayFrame{"RtuTruncated", Line::Rtu, "truncated", kTwoRegisterRead, 0, false, false},
        StrayFrame{"RtuWrongSlave", Line::Rtu, "wrong-unit", kTwoRegisterRead, 0, false, true},
        StrayFrame{"RtuBadCrc", Line::Rtu, "bad-crc", kTwoRegisterRead, 0, false, true},
        StrayFrame{"RtuWrongCount", Line::Rtu, "wrong-count", kTwoRegisterRead, 0, false, true},
        StrayFrame{"RtuLongestCount", Line::Rtu, "longest-count", kTwoRegisterRead, 0, false,
                   true},
        StrayFrame{"RtuWrongFunction", Line::Rtu, "wrong-function", kTwoRegisterRead, 0, false,
                   true},
        StrayFrame{"RtuWrongAddressEcho", Line::Rtu, "wrong-address", kTheWrite, 0, true, true},
        StrayFrame{"RtuWriteWrongSlave", Line::Rtu, "wrong-unit", kTheWrite, 0, true, true}),
    [](const testing::TestParamInfo<StrayFrame>& info) { return std::string(info.param.name); });

// A unit that sends a reply twice, the copy up to 300 ms later, and takes
// 20 ms to answer each request (as behind a 9600-baud line): the copy comes
// while the host waits for the next answer, which follows it after the
// unit's turnaround. The copy is never taken for that answer.
class HostAfterARepeatedRtuReply : public testing::TestWithParam<int> {};

TEST_P(HostAfterARepeatedRtuReply, NeverTakesTheCopyForTheNextAnswer)
{
    const int gapMs = GetParam();
    BackgroundProgram unit({kMisbehavingUnit, "--pty", "--fault", "duplicate", "--at",
                            std::to_string(kOneRegisterRead), "--delay-ms",
                            std::to_string(gapMs), "--turnaround-ms", "20"});
    const std::string where = unit.readLine();
    ASSERT_FALSE(where.empty()) << unit.wait().err;
    const ProgramResult run =
        runProgram({kHostProgram, "--rtu", where, "--cycles", "3", "--interval", "0.7",
                    "--timeout", std::to_string(kTimeoutMs), "--trace", "--retries", "1"});
    ASSERT_EQ(run.exitStatus, 0) << run.err << run.out;
    const auto records = linesStartingWith(run.out, "trace 1 SendSP 5156 93 false ");
    ASSERT_FALSE(records.empty()) << run.out;
    const std::string expected =
        "trace 1 SendSP 5156 93 false " + recordHexWithoutTime(strayUnitValues());
    for (const auto& record : records) {
        EXPECT_EQ(record.rfind(expected, 0), 0u) << record;
    }
    // The cycles after the disturbed one complete.
    EXPECT_EQ(linesStartingWith(run.out, "cycle 3 completed at ").size(), 1u) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Gaps, HostAfterARepeatedRtuReply,
                         testing::Values(0, 8, 30, 60, 120, 250, 300),
                         [](const testing::TestParamInfo<int>& info) {
                             return "CopyAfter" + std::to_string(info.param) + "Ms";
                         });

// A reply trickled a byte at a time, each byte well inside any time-out
// between bytes: the time-out still bounds the whole request.
TEST(HostAgainstATrickledReply, GivesUpWhenTheTimeOutHasPassed)
{
    BackgroundProgram unit(
        {kMisbehavingUnit, "--tcp", "--fault", "trickle", "--at", "1", "--delay-ms", "200"});
    const std::string where = unit.readLine();
    ASSERT_FALSE(where.empty()) << unit.wait().err;
    const auto started = std::chrono::steady_clock::now();
    const ProgramResult run =
        runProgram({kHostProgram, "--tcp", where, "--cycles", "1", "--timeout",
                    std::to_string(kTimeoutMs), "--trace", "--retries", "0"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(linesStartingWith(run.out, "trace 1 error timeout").size(), 1u) << run.out;
    // The reply takes 17 x 200 ms to arrive; the request ends long before.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

}  // namespace
