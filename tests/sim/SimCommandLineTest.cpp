// The quorlax-sim command line: every option into its setting, and a
// message naming the option for everything wrong.

#include "sim/SimCommandLine.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

TEST(SimCommandLine, TakesEveryOption)
{
    // Every option at once. Serial settings go into command.serial and the rest into
    // command.options.
    const auto command = parseSimCommand(
        {"--rtu", "/dev/ttyUSB0", "--baud", "19200", "--parity", "E", "--data-bits", "7",
         "--stop-bits", "2", "--slave", "12", "--registers", "unit.json", "--scenario", "static",
         "--random-start", "99", "--step-ms", "250", "--drop-every", "4", "--delay-ms", "30",
         "--exception-at", "24", "--bad-echo", "--max-connections", "3", "--idle-timeout", "20"});
    EXPECT_EQ(command.line, SimCommand::Line::Rtu);
    EXPECT_EQ(command.device, "/dev/ttyUSB0");
    EXPECT_EQ(command.serial.baud, 19200);
    EXPECT_EQ(command.serial.parity, 'E');
    EXPECT_EQ(command.serial.dataBits, 7);
    EXPECT_EQ(command.serial.stopBits, 2);
    const SimulatorOptions& options = command.options;
    EXPECT_EQ(options.slave, 12);
    EXPECT_EQ(options.registersFile, "unit.json");
    EXPECT_EQ(options.scenario, "static");
    EXPECT_EQ(options.randomStart, 99u);
    EXPECT_EQ(options.stepMs, 250);
    EXPECT_EQ(options.dropEvery, 4);
    EXPECT_EQ(options.delayMs, 30);
    EXPECT_EQ(options.exceptionAt, 24);
    EXPECT_TRUE(options.badEcho);
    EXPECT_EQ(options.connectionLimits.maxConnections, 3);
    // --idle-timeout is given in seconds and stored in milliseconds: 20 becomes 20000.
    EXPECT_EQ(options.connectionLimits.idleTimeoutMs, 20000);
}

TEST(SimCommandLine, TakesFaultRatesAndTheirSeed)
{
    // Rates parse as floating point, so "1e-2" is read as 0.01.
    const auto command =
        parseSimCommand({"--pty", "--drop-rate", "0.05", "--delay-ms", "20", "--delay-rate",
                         "0.25", "--corrupt-rate", "1e-2", "--fault-seed", "7"});
    EXPECT_DOUBLE_EQ(command.options.dropRate, 0.05);
    EXPECT_DOUBLE_EQ(command.options.delayRate, 0.25);
    EXPECT_DOUBLE_EQ(command.options.corruptRate, 0.01);
    EXPECT_EQ(command.options.faultSeed, 7u);
    // Without them: no random faults, and a delay applies to every reply.
    const SimulatorOptions plain = parseSimCommand({"--pty"}).options;
    EXPECT_EQ(plain.dropRate, 0);
    EXPECT_EQ(plain.corruptRate, 0);
    // delayRate defaults to 1, so --delay-ms alone delays every reply.
    EXPECT_EQ(plain.delayRate, 1);
}

TEST(SimCommandLine, DefaultsAreThoseOfTheUnit)
{
    // Only the line is chosen. Everything else falls back to 9600 8N1, slave 1, the demo scenario,
    // 16 connections and a 300000 ms idle timeout.
    const auto command = parseSimCommand({"--pty"});
    EXPECT_EQ(command.line, SimCommand::Line::Pty);
    EXPECT_EQ(command.serial.baud, 9600);
    EXPECT_EQ(command.serial.parity, 'N');
    EXPECT_EQ(command.serial.dataBits, 8);
    EXPECT_EQ(command.serial.stopBits, 1);
    EXPECT_EQ(command.options.slave, 1);
    EXPECT_EQ(command.options.scenario, "demo");
    EXPECT_EQ(command.options.dropEvery, 0);
    EXPECT_FALSE(command.options.badEcho);
    EXPECT_EQ(command.options.connectionLimits.maxConnections, 16);
    EXPECT_EQ(command.options.connectionLimits.idleTimeoutMs, 300000);
}

TEST(SimCommandLine, LineSpeedTakesTheSerialSettings)
{
    // --baud on its own sets the serial speed but does not turn on line emulation.
    const auto plain = parseSimCommand({"--pty", "--baud", "19200"});
    EXPECT_FALSE(plain.options.lineEmulation.on);
    const auto command = parseSimCommand({"--pty", "--baud", "2400", "--parity", "O",
                                          "--stop-bits", "2", "--line-speed",
                                          "--turnaround-ms", "1.5", "--slave", "1,2"});
    const LineEmulation& emulation = command.options.lineEmulation;
    EXPECT_TRUE(emulation.on);
    EXPECT_EQ(emulation.baud, 2400);
    EXPECT_EQ(emulation.parity, 'O');
    EXPECT_EQ(emulation.stopBits, 2);
    // 1 start bit + 8 data bits + 1 parity bit + 2 stop bits gives 12 bits. At 2400 baud that is
    // 5000 µs per character. --turnaround-ms 1.5 replaces the default with 1500 µs.
    EXPECT_EQ(emulation.bitsPerCharacter(), 12);
    EXPECT_EQ(emulation.characterTime(), std::chrono::microseconds(5000));
    EXPECT_EQ(emulation.turnaround(), std::chrono::microseconds(1500));
    // Without --turnaround-ms: the 3.5 characters that end a frame.
    const auto byDefault = parseSimCommand({"--pty", "--line-speed"});
    // 8N1 is 10 bits, and 10 / 9600 s is 1041666 ns after truncation. The default turnaround is
    // 3.5 of those truncated characters, 3645831 ns.
    EXPECT_EQ(byDefault.options.lineEmulation.characterTime(), std::chrono::nanoseconds(1041666));
    EXPECT_EQ(byDefault.options.lineEmulation.turnaround(), std::chrono::nanoseconds(3645831));
}

TEST(SimCommandLine, TcpTakesAPortWithOrWithoutHost)
{
    struct Case {
        const char* argument;
        const char* host;
        int port;
    };
    // A bare port binds 127.0.0.1. Brackets around an IPv6 host are removed, and port 0 is
    // accepted.
    for (const Case c : {Case{"1502", "127.0.0.1", 1502}, Case{"0.0.0.0:502", "0.0.0.0", 502},
                         Case{"localhost:0", "localhost", 0}, Case{"[::1]:1502", "::1", 1502}}) {
        const auto command = parseSimCommand({"--tcp", c.argument});
        EXPECT_EQ(command.line, SimCommand::Line::Tcp);
        EXPECT_EQ(command.host, c.host) << c.argument;
        EXPECT_EQ(command.port, c.port) << c.argument;
    }
    // The option=value form works as well as a separate argument.
    EXPECT_EQ(parseSimCommand({"--tcp=1503"}).port, 1503);
}

TEST(SimCommandLine, WrongCommandLinesNameTheOption)
{
    struct Case {
        Arguments arguments;
        const char* message;
    };
    // Messages must match exactly. "--stop-bits 2 --tcp 0" is refused even though the serial
    // option comes first, and the --registers slave check respects a --slave that appears later.
    // So these checks run only after all arguments are read.
    const std::vector<Case> cases = {
        {{}, "choose a line: --tcp [HOST:]PORT, --rtu DEVICE or --pty"},
        {{"--slave", "2"}, "choose a line: --tcp [HOST:]PORT, --rtu DEVICE or --pty"},
        {{"--tcp", "1502", "--pty"}, "--pty: give only one of --tcp, --rtu and --pty"},
        {{"--tcp", "70000"}, "--tcp: 70000 is outside 0 to 65535"},
        {{"--tcp", "host:"}, "--tcp: \"\" is not a whole number"},
        {{"--tcp", ":1502"}, "--tcp: \":1502\" has no host before the colon"},
        {{"--pty", "--baud", "fast"}, "--baud: \"fast\" is not a whole number"},
        {{"--pty", "--parity", "X"}, "--parity: \"X\" is not N, E or O"},
        {{"--pty", "--data-bits", "9"}, "--data-bits: 9 is outside 5 to 8"},
        {{"--pty", "--stop-bits", "3"}, "--stop-bits: 3 is outside 1 to 2"},
        {{"--pty", "--slave", "0"}, "--slave: 0 is outside 1 to 247"},
        {{"--pty", "--slave", "248"}, "--slave: 248 is outside 1 to 247"},
        {{"--pty", "--scenario", "busy"}, "--scenario: \"busy\" is not demo or static"},
        {{"--pty", "--drop-every", "-1"}, "--drop-every: -1 is outside 1 to 2147483647"},
        // 0 would mean "never", which is no fault: left out, not asked for.
        {{"--pty", "--drop-every", "0"}, "--drop-every: 0 is outside 1 to 2147483647"},
        {{"--pty", "--exception-at", "0"}, "--exception-at: 0 is outside 1 to 65535"},
        {{"--pty", "--data-bits", "4"}, "--data-bits: 4 is outside 5 to 8"},
        {{"--pty", "--delay-ms", "1.5"}, "--delay-ms: \"1.5\" is not a whole number"},
        {{"--pty", "--exception-at"}, "--exception-at needs a value"},
        {{"--tcp", "0", "--max-connections", "0"}, "--max-connections: 0 is outside 1 to 1000"},
        {{"--tcp", "0", "--idle-timeout", "86401"}, "--idle-timeout: 86401 is outside 0 to 86400"},
        {{"--tcp", "0", "--idle-timeout", "0.5"}, "--idle-timeout: \"0.5\" is not a whole number"},
        {{"--pty", "--drop-rate", "1.5"}, "--drop-rate: \"1.5\" is not a rate from 0 to 1"},
        {{"--pty", "--corrupt-rate", "-0.1"}, "--corrupt-rate: \"-0.1\" is not a rate from 0 to 1"},
        {{"--pty", "--delay-rate", "nan"}, "--delay-rate: \"nan\" is not a rate from 0 to 1"},
        {{"--pty", "--drop-rate", "5%"}, "--drop-rate: \"5%\" is not a rate from 0 to 1"},
        {{"--pty", "--fault-seed", "-1"}, "--fault-seed: -1 is outside 0 to 2147483647"},
        {{"--pty", "--verbose"}, "unknown option \"--verbose\" (see --help)"},
        {{"--pty", "extra"}, "unknown option \"extra\" (see --help)"},
        // Settings that would be silently ignored.
        {{"--tcp", "0", "--baud", "19200"}, "--baud is a serial setting; --tcp has none"},
        {{"--stop-bits", "2", "--tcp", "0"}, "--stop-bits is a serial setting; --tcp has none"},
        {{"--tcp", "0", "--parity=E"}, "--parity is a serial setting; --tcp has none"},
        {{"--tcp", "0", "--line-speed"}, "--line-speed is a serial setting; --tcp has none"},
        {{"--pty", "--delay-slave", "2"}, "--delay-slave needs --delay-ms"},
        {{"--pty", "--delay-ms", "5", "--delay-slave", "0"}, "--delay-slave: 0 is outside 1 to 247"},
        {{"--pty", "--turnaround-ms", "2"}, "--turnaround-ms needs --line-speed"},
        {{"--pty", "--line-speed", "--turnaround-ms", "10001"},
         "--turnaround-ms: \"10001\" is not a number of milliseconds from 0 to 10000"},
        {{"--pty", "--line-speed", "--turnaround-ms", "fast"},
         "--turnaround-ms: \"fast\" is not a number of milliseconds from 0 to 10000"},
        {{"--pty", "--registers", "2=unit.json"},
         "--registers: 2=unit.json is for slave 2, which is not served (--slave 1)"},
        {{"--pty", "--registers", "4=b.json", "--slave", "1,3", "--registers", "3=a.json"},
         "--registers: 4=b.json is for slave 4, which is not served (--slave 1,3)"},
    };
    for (const Case& c : cases) {
        try {
            parseSimCommand(c.arguments);
            // ADD_FAILURE, unlike FAIL, does not return, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const UsageError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(SimCommandLine, HelpDescribesEveryOption)
{
    // --help next to other valid options only sets the help flag and does not stop parsing with an
    // error.
    EXPECT_TRUE(parseSimCommand({"--tcp", "1", "--help"}).help);
    const std::string usage = simUsage();
    for (const char* option :
         {"--tcp", "--rtu", "--pty", "--baud", "--parity", "--data-bits", "--stop-bits", "--slave",
          "--registers", "--scenario", "--random-start", "--step-ms", "--drop-every", "--delay-ms",
          "--exception-at", "--bad-echo", "--max-connections", "--idle-timeout", "--drop-rate",
          "--delay-rate", "--corrupt-rate", "--fault-seed", "--line-speed", "--turnaround-ms",
          "--delay-slave", "--help"}) {
        // Each option must appear in the usage text with two spaces in front of it.
        EXPECT_NE(usage.find(std::string("  ") + option), std::string::npos) << option;
    }
}

}  // namespace
