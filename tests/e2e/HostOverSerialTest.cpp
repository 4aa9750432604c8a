// quorlax-host and quorlax-sim as separate processes on a serial line: a
// pair of pseudo-terminals joined at 9600 baud, and the simulator's own
// pseudo-terminal.

#include "E2eSupport.h"

#include "acquisition/PollChain.h"
#include "wire/CallLine.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Runs quorlax-host against quorlax-sim over serial pseudo-terminals and compares the host's trace
// with the read and reply lines expected from the unit's registers. One test joins two
// pseudo-terminals with socat and puts the simulator at 9600 baud on one end and the host on the
// other. The other test uses the simulator's own pseudo-terminal, whose path the simulator prints
// first. expectedExchanges builds the expected lines from kPollChain through callline, and
// exchangesOf picks the matching lines out of the host's output.
const char* const kSocat = "/usr/bin/socat";

// Registers 1 to 65 hold 2000 plus their address, that is 2001 to 2065. Register 22 is the
// exception: it holds -12, which the cast in expectedExchanges turns into the unsigned 16-bit
// 65524.
std::map<int, int> serialUnitValues()
{
    std::map<int, int> values;
    for (int address = 1; address <= 65; ++address) {
        values[address] = 2000 + address;
    }
    values[22] = -12;
    return values;
}

// The reads and replies of one cycle of a unit holding `values`.
std::vector<std::string> expectedExchanges(const std::map<int, int>& values)
{
    std::vector<std::string> lines;
    for (const PollStep& step : kPollChain) {
        // Builds one read line and one reply line per poll step, in chain order. values.at throws
        // for any register missing from the map, so values must cover every register the chain
        // reads.
        lines.push_back("trace 1 " + callline::read(step.startRegister, step.registerCount));
        std::vector<unsigned short> reply;
        for (int i = 0; i < step.registerCount; ++i) {
            reply.push_back(static_cast<unsigned short>(values.at(step.startRegister + i)));
        }
        lines.push_back("trace 1 " + callline::reply(reply.data(), reply.size()));
    }
    return lines;
}

std::vector<std::string> exchangesOf(const std::string& out)
{
    std::vector<std::string> lines;
    // The prefix "trace 1 re" matches both read and reply lines and excludes write, OpenPort,
    // SendSP and the other trace lines.
    for (const auto& line : linesStartingWith(out, "trace 1 re")) {
        lines.push_back(line);
    }
    return lines;
}

// Two pseudo-terminals joined by socat, like two ends of a serial cable.
class PseudoTerminalPair {
public:
    explicit PseudoTerminalPair(const ScratchDir& dir)
        : unitEnd_(dir.file("unit-tty")), hostEnd_(dir.file("host-tty"))
    {
        cable_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{
            kSocat, "pty,raw,echo=0,link=" + unitEnd_, "pty,raw,echo=0,link=" + hostEnd_});
        // Polls every 10 ms, for up to 10 seconds, until socat has created both links. The
        // constructor does not fail when time runs out, so callers check ready().
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(std::filesystem::exists(unitEnd_) && std::filesystem::exists(hostEnd_)) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool ready() const
    {
        return std::filesystem::exists(unitEnd_) && std::filesystem::exists(hostEnd_);
    }
    const std::string& unitEnd() const { return unitEnd_; }
    const std::string& hostEnd() const { return hostEnd_; }

private:
    std::string unitEnd_;
    std::string hostEnd_;
    std::unique_ptr<BackgroundProgram> cable_;
};

TEST(HostOverSerial, PollsAndWritesAt9600BaudOnAPseudoTerminalPair)
{
    ASSERT_TRUE(std::filesystem::exists(kSocat)) << "socat is missing: run scripts/setup.sh";
    ScratchDir dir;
    const auto registers = dir.write("registers.json", registersJson(serialUnitValues()));
    PseudoTerminalPair cable(dir);
    ASSERT_TRUE(cable.ready());
    auto simulator = SimulatorProcess::onSerial(
        cable.unitEnd(), {"--baud", "9600", "--scenario", "static", "--registers", registers});

    const ProgramResult run =
        runProgram({kHostProgram, "--rtu", cable.hostEnd(), "--baud", "9600", "--parity", "N",
                    "--data-bits", "8", "--stop-bits", "1", "--cycles", "2", "--interval", "0",
                    "--trace", "--write", "13=85"});
    ASSERT_EQ(run.exitStatus, 0) << run.err << run.out;

    // Cycle 1 reads what the unit held; cycle 2 sees the written value.
    auto expected = expectedExchanges(serialUnitValues());
    auto written = serialUnitValues();
    written[13] = 85;
    const auto second = expectedExchanges(written);
    // The host's own write request line begins "trace 1 wr", so exchangesOf drops it. Only its
    // echo, reply 85, sits between the two cycles' exchanges.
    expected.push_back("trace 1 reply 85");
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(exchangesOf(run.out), expected);
    // One such line appears per completed cycle, so two cycles give two.
    const auto records = linesStartingWith(run.out, "trace 1 SendSP 5156 93 false ");
    ASSERT_EQ(records.size(), 2u);
    // rfind at position 0 is a prefix test: the first record must begin with the hex of the
    // original values, and its time bytes are left unchecked.
    EXPECT_EQ(records[0].rfind("trace 1 SendSP 5156 93 false " + recordHexWithoutTime(serialUnitValues()),
                               0),
              0u)
        << records[0];
    EXPECT_EQ(linesStartingWith(run.out, "write "),
              std::vector<std::string>{"write 13=85: acknowledged by the unit (1)"});
    EXPECT_EQ(linesStartingWith(run.out, "statistics: 2 cycles, 2 completed").size(), 1u)
        << run.out;
}

TEST(HostOverSerial, PollsTheSimulatorsOwnPseudoTerminal)
{
    ScratchDir dir;
    const auto registers = dir.write("registers.json", registersJson(serialUnitValues()));
    BackgroundProgram simulator(
        {kSimProgram, "--pty", "--scenario", "static", "--registers", registers, "--bad-echo"});
    // The simulator's first output line is the path of its pseudo-terminal; an empty line means it
    // did not start.
    const std::string device = simulator.readLine();
    ASSERT_FALSE(device.empty()) << simulator.wait().err;

    const ProgramResult run = runProgram({kHostProgram, "--rtu", device, "--cycles", "1",
                                          "--interval", "0", "--trace", "--write", "7=1,2"});
    // The unit echoed a wrong count: the write failed, and so does the run.
    ASSERT_EQ(run.exitStatus, 1) << run.err << run.out;
    auto expected = expectedExchanges(serialUnitValues());
    // Two values were written, but the echo reports 3.
    expected.push_back("trace 1 reply 16 3");
    EXPECT_EQ(exchangesOf(run.out), expected);
    EXPECT_EQ(linesStartingWith(run.out, "write "),
              std::vector<std::string>{"write 7=1,2: the unit echoed something else (3)"});
}

}  // namespace
