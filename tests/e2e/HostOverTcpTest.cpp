// quorlax-host and quorlax-sim as separate processes over loopback TCP:
// what the host receives is what the simulated unit holds, the trace of a
// cycle is exact, writes are judged by the unit's echo, and a dropped reply
// costs one cycle only.

#include "DeviceHarness.h"
#include "E2eSupport.h"

#include "acquisition/PollChain.h"
#include "wire/CallLine.h"

#include <cstring>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <memory>
#include <sstream>

namespace {

// A site with two analog signals and two unit alarms, one with a change
// report setting.
struct Site {
    // Runs quorlax-host against quorlax-sim over loopback TCP, using a Site scratch directory that
    // holds a config, a signal-definition INI file and a register file. The host's trace, JSON
    // documents, write results and statistics are compared with values worked out in this process.
    // expectedRecord and timeBytes rebuild the record the host must send. documentRenderedFrom
    // drives the plug-in through DeviceHarness on the same registers to get the document the host
    // should print. readUnitRegisters reads the simulator directly: before a run to confirm what
    // it holds, and after writes to see what changed.
    ScratchDir dir;
    std::string config;
    std::string registers;

    Site()
    {
        config = dir.write("config.json", R"({
  "appSetting": { "b_mode": "1" },
  "changeReport": { "0151011001": { "absDelta": 0.5 } }
})");
        dir.write("ini/quorlax.ini", R"([AI]
回风温度 = 0151011001,回风温度
通讯心跳 = 0151030001,心跳
[ALARM]
整机故障 = 0153015001
电源故障 = 0153036001
)");
        // dir is the first member, so it is constructed before the constructor body writes into
        // it.
        registers = dir.write("registers.json", registersJson(unitValues()));
    }

    // Every register its own value; return air -5.7 degC, unit fault on,
    // power fault off, heartbeat 7.
    static std::map<int, int> unitValues()
    {
        std::map<int, int> values;
        for (int address = 1; address <= 65; ++address) {
            // Every register defaults to 100 + 3 × address, so registers 1 to 4 hold 103, 106, 109
            // and 112, the reply the dropped-reply test expects.
            values[address] = 100 + 3 * address;
        }
        values[13] = 170;
        // This value is read as -5.7 degC, which the document check below computes as -57 / 10.0f.
        values[22] = -57;
        values[24] = 183;
        values[26] = 2;
        values[45] = 7;
        values[55] = 0;
        return values;
    }

    // --workdir points at dir, so the host finds ini/quorlax.ini there.
    std::vector<std::string> hostArguments(const std::string& where) const
    {
        // Without retries, so each dropped reply reaches the device.
        return {kHostProgram, "--tcp", where, "--config", config, "--workdir", dir.path(),
                "--interval", "0", "--trace", "--retries", "0"};
    }
};

// Takes the first list by value and returns it extended, so a Site's base arguments stay
// unchanged.
std::vector<std::string> withArguments(std::vector<std::string> arguments,
                                       const std::vector<std::string>& more)
{
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

Json::Value parseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // Uses EXPECT rather than ASSERT: a parse failure is reported and a null value is returned, so
    // later checks on that value fail instead of stopping the test here.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        << errors << " in: " << text;
    return value;
}

// "2026-3-5 8:7:9" as the record's 7 time bytes.
std::vector<unsigned char> timeBytes(const std::string& text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char dash1, dash2, colon1, colon2;
    std::istringstream in(text);
    in >> year >> dash1 >> month >> dash2 >> day >> hour >> colon1 >> minute >> colon2 >> second;
    EXPECT_FALSE(in.fail()) << text;
    // The year takes two bytes, low byte first; each of the other five fields takes one byte, with
    // no range check.
    return {static_cast<unsigned char>(year & 0xff), static_cast<unsigned char>(year >> 8),
            static_cast<unsigned char>(month), static_cast<unsigned char>(day),
            static_cast<unsigned char>(hour), static_cast<unsigned char>(minute),
            static_cast<unsigned char>(second)};
}

// The 93-byte record the device must build from the unit's registers.
std::vector<unsigned char> expectedRecord(const std::vector<unsigned short>& held,
                                          const std::string& time)
{
    // Four leading bytes 1, 0, 0, 0, then each register in chain order with its low byte first,
    // then the 7 time bytes. The test's 93-byte assert equals 4 + 2 × 41 + 7, so the chain covers
    // 41 registers.
    std::vector<unsigned char> record{1, 0, 0, 0};
    for (const PollStep& step : kPollChain) {
        for (int i = 0; i < step.registerCount; ++i) {
            // held is indexed from register 1, so held[0] is register 1.
            const unsigned short value = held[static_cast<std::size_t>(step.startRegister + i - 1)];
            record.push_back(static_cast<unsigned char>(value & 0xff));
            record.push_back(static_cast<unsigned char>(value >> 8));
        }
    }
    const auto stamp = timeBytes(time);
    record.insert(record.end(), stamp.begin(), stamp.end());
    return record;
}

// The document the plug-in renders, in this process, from the same registers.
Json::Value documentRenderedFrom(const std::vector<unsigned short>& held)
{
    DeviceHarness harness(1);
    for (int address = 1; address <= 65; ++address) {
        harness.setRegister(address, held[static_cast<std::size_t>(address - 1)]);
    }
    // A 64 KiB buffer is offered; length reports how many bytes were written, and the string is
    // cut to that length before parsing.
    std::string text(64 * 1024, '\0');
    int length = 0;
    captureStdout([&] {
        harness.runCycle();
        harness.device.DeviceIoControl(801, nullptr, 0, text.data(),
                                       static_cast<int>(text.size()), length);
    });
    text.resize(static_cast<std::size_t>(length));
    return parseJson(text);
}

std::vector<std::string> linesAfter(const std::vector<std::string>& lines,
                                    const std::string& marker)
{
    // Returns the lines after the first exact match of the marker. With no match the result is
    // empty, which makes the tests' comparisons fail.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == marker) {
            return std::vector<std::string>(lines.begin() + static_cast<long>(i) + 1,
                                            lines.end());
        }
    }
    return {};
}

TEST(HostOverTcp, OneCycleDeliversWhatTheUnitHoldsWithTheExactTrace)
{
    Site site;
    SimulatorProcess simulator({"--scenario", "static", "--registers", site.registers});
    // Reading the simulator directly first confirms the register file was loaded, so any later
    // mismatch concerns the host.
    const std::vector<unsigned short> held = readUnitRegisters(simulator.where());
    for (const auto& entry : Site::unitValues()) {
        ASSERT_EQ(held[static_cast<std::size_t>(entry.first - 1)],
                  static_cast<unsigned short>(entry.second))
            << "register " << entry.first;
    }

    const ProgramResult run = runProgram(
        withArguments(site.hostArguments(simulator.where()), {"--cycles", "1", "--json"}));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // With --json, one cycle must give exactly one line starting with "{".
    const auto documents = linesStartingWith(run.out, "{");
    ASSERT_EQ(documents.size(), 1u) << run.out;
    const Json::Value document = parseJson(documents[0]);
    // The record ends with the host's time, so the expected bytes are built from the time field of
    // the received document.
    const std::string time = document["更新时间"].asString();

    std::vector<std::string> expected;
    for (const PollStep& step : kPollChain) {
        expected.push_back("trace 1 " + callline::read(step.startRegister, step.registerCount));
        expected.push_back("trace 1 " +
                           callline::reply(&held[static_cast<std::size_t>(step.startRegister - 1)],
                                           static_cast<std::size_t>(step.registerCount)));
    }
    const auto record = expectedRecord(held, time);
    ASSERT_EQ(record.size(), 93u);
    expected.push_back("trace 1 SendSP 5156 93 false " + callline::hex(record.data(), 93));
    const std::vector<std::string> completion = {
        "trace 1 Reset",
        R"(trace 1 CheckThresholdBool 2 "0153015001" "0153015001" "整机故障" "整机故障" true 1)",
        R"(trace 1 CheckThresholdBool 2 "0153036001" "0153036001" "电源故障" "电源故障" false 2)",
        R"(trace 1 CheckThreshold "0156011011" "回风温度" -5.69999981 1)",
        R"(trace 1 CheckAOReport "0151011001" -5.69999981)",
        R"(trace 1 CheckThreshold "0156030011" "心跳" 7 1)",
        "trace 1 DoBatchCheckThreshold 0",
        "trace 1 SaveDeviceHistory 93",
    };
    expected.insert(expected.end(), completion.begin(), completion.end());
    EXPECT_EQ(linesStartingWith(run.out, "trace "), expected);

    // The document is the one the plug-in renders from the registers held.
    Json::Value inProcess = documentRenderedFrom(held);
    Json::Value received = document;
    // The time field differs between the two renderings, so it is removed from both before
    // comparing.
    inProcess.removeMember("更新时间");
    received.removeMember("更新时间");
    EXPECT_EQ(received, inProcess);
    // -57 / 10.0f is computed in float and then widened, matching the float value that the trace
    // prints as -5.69999981.
    EXPECT_EQ(document["回风温度"].asDouble(), static_cast<double>(-57 / 10.0f));
    EXPECT_EQ(document["整机故障"].asString(), "告警");
    EXPECT_EQ(document["电源故障"].asString(), "正常");
    EXPECT_EQ(document["通讯心跳"].asDouble(), 7.0);
}

// One write scenario: extra simulator options, the expected write result lines, the trace after
// the first cycle, and the registers to read back afterwards.
struct WriteCase {
    const char* name;
    std::vector<std::string> simulatorOptions;
    std::vector<std::string> results;
    std::vector<std::string> trace;  // everything traced after the first cycle
    std::map<int, int> heldAfter;
};

class HostWrites : public testing::TestWithParam<WriteCase> {};

TEST_P(HostWrites, AreJudgedByTheUnitsEcho)
{
    const WriteCase& write = GetParam();
    Site site;
    std::vector<std::string> options{"--scenario", "static", "--registers", site.registers};
    options.insert(options.end(), write.simulatorOptions.begin(), write.simulatorOptions.end());
    SimulatorProcess simulator(options);

    const ProgramResult run = runProgram(
        withArguments(site.hostArguments(simulator.where()),
                      {"--cycles", "1", "--timeout", "300", "--write", "13=85", "--write",
                       "7=11,12,13"}));
    // A write the unit did not acknowledge fails the run.
    bool allAcknowledged = true;
    for (const auto& result : write.results) {
        allAcknowledged = allAcknowledged && result.find("acknowledged") != std::string::npos;
    }
    // The expected status follows from the row itself: 0 only when every expected write line says
    // acknowledged.
    ASSERT_EQ(run.exitStatus, allAcknowledged ? 0 : 1) << run.err;
    EXPECT_EQ(linesStartingWith(run.out, "write "), write.results);
    // Everything traced after the first cycle's SaveDeviceHistory 93 line belongs to the two
    // writes.
    EXPECT_EQ(linesAfter(linesStartingWith(run.out, "trace "), "trace 1 SaveDeviceHistory 93"),
              write.trace);
    const auto held = readUnitRegisters(simulator.where());
    for (const auto& entry : write.heldAfter) {
        // In WrongEcho the registers still hold the written values, so the failure comes from the
        // echo alone; NoAnswer lists no value for register 13.
        EXPECT_EQ(held[static_cast<std::size_t>(entry.first - 1)], entry.second)
            << "register " << entry.first;
    }
}

const std::vector<std::string> kMultipleWriteTrace = {
    "trace 1 OpenPort", "trace 1 write-many 7 3 11 12 13"};

INSTANTIATE_TEST_SUITE_P(
    Echoes, HostWrites,
    testing::Values(
        WriteCase{"Acknowledged",
                  {},
                  {"write 13=85: acknowledged by the unit (1)",
                   "write 7=11,12,13: acknowledged by the unit (1)"},
                  {"trace 1 OpenPort", "trace 1 write 13 85", "trace 1 reply 85", "trace 1 Reset",
                   "trace 1 DeviceIoControl 802", "trace 1 OpenPort",
                   "trace 1 write-many 7 3 11 12 13", "trace 1 reply 16 3", "trace 1 Reset",
                   "trace 1 DeviceIoControl 802"},
                  {{13, 85}, {7, 11}, {8, 12}, {9, 13}}},
        WriteCase{"WrongEcho",
                  {"--bad-echo"},
                  {"write 13=85: the unit echoed something else (3)",
                   "write 7=11,12,13: the unit echoed something else (3)"},
                  {"trace 1 OpenPort", "trace 1 write 13 85", "trace 1 reply 86", "trace 1 Reset",
                   "trace 1 DeviceIoControl 802", "trace 1 OpenPort",
                   "trace 1 write-many 7 3 11 12 13", "trace 1 reply 16 4", "trace 1 Reset",
                   "trace 1 DeviceIoControl 802"},
                  {{13, 85}, {7, 11}, {8, 12}, {9, 13}}},
        // The cycle takes 14 requests; the 15th, the single write, goes unanswered.
        WriteCase{"NoAnswer",
                  {"--drop-every", "15"},
                  {"write 13=85: no answer from the unit (-1): function 6 start 13 count 1, "
                   "slave 1: timeout",
                   "write 7=11,12,13: acknowledged by the unit (1)"},
                  {"trace 1 OpenPort", "trace 1 write 13 85", "trace 1 error timeout",
                   "trace 1 DeviceIoControl 802", "trace 1 OpenPort",
                   "trace 1 write-many 7 3 11 12 13", "trace 1 reply 16 3", "trace 1 Reset",
                   "trace 1 DeviceIoControl 802"},
                  {{7, 11}, {8, 12}, {9, 13}}}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(HostOverTcp, ADroppedReplyFailsThatCycleOnly)
{
    Site site;
    // Requests 1 to 14 make cycle 1; the 15th, cycle 2's first, is dropped.
    SimulatorProcess simulator(
        {"--scenario", "static", "--registers", site.registers, "--drop-every", "15"});
    const ProgramResult run =
        runProgram(withArguments(site.hostArguments(simulator.where()),
                                 {"--cycles", "3", "--timeout", "300"}));
    // One completed cycle out of three is enough for status 0.
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    std::vector<std::string> events;
    for (const auto& line : linesOf(run.out)) {
        if (line.rfind("cycle ", 0) == 0 || line == "SPModbus get error") {
            // Text from " at " onwards is cut off, so the timestamps drop out and events compare
            // exactly.
            events.push_back(line.substr(0, line.find(" at ")));
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{
                          "cycle 1 completed", "SPModbus get error",
                          "cycle 2 failed: read 1 of 14, function 3 start 1 count 4, slave 1: "
                          "timeout",
                          "cycle 3 completed"}));
    const auto trace = linesStartingWith(run.out, "trace ");
    const auto afterFirst = linesAfter(trace, "trace 1 SaveDeviceHistory 93");
    ASSERT_GE(afterFirst.size(), 4u);
    // Cycle 2 stops at its first read's timeout. The next "read 1 4" with reply 103 106 109 112 is
    // cycle 3's first exchange, since --retries 0 means the timed-out read is not sent again.
    EXPECT_EQ(std::vector<std::string>(afterFirst.begin(), afterFirst.begin() + 4),
              (std::vector<std::string>{"trace 1 read 1 4", "trace 1 error timeout",
                                        "trace 1 read 1 4",
                                        "trace 1 reply 103 106 109 112"}));
    // Only the two completed cycles send a record.
    EXPECT_EQ(linesStartingWith(run.out, "trace 1 SendSP").size(), 2u);
    EXPECT_EQ(linesStartingWith(run.out, "statistics: 3 cycles, 2 completed, 1 failed").size(),
              1u)
        << run.out;
}

TEST(HostOverTcp, ARunWithoutACompletedCycleEndsWithStatus1)
{
    Site site;
    // No --registers here: every cycle fails at its first read with exception 2, as the expected
    // lines below show.
    SimulatorProcess simulator({"--scenario", "static", "--exception-at", "1"});
    const ProgramResult run =
        runProgram(withArguments(site.hostArguments(simulator.where()), {"--cycles", "2"}));
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_EQ(linesStartingWith(run.out, "cycle "),
              (std::vector<std::string>{
                  "cycle 1 failed: read 1, function 3 start 1 count 4, slave 1: exception 2, "
                  "illegal data address",
                  "cycle 2 failed: read 1, function 3 start 1 count 4, slave 1: exception 2, "
                  "illegal data address"}));
    EXPECT_EQ(linesStartingWith(run.out, "statistics: 2 cycles, 0 completed, 2 failed").size(),
              1u)
        << run.out;
}

}  // namespace
