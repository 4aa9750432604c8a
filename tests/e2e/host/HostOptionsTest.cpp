// The host's command line: what each option sets, and the message for
// each kind of wrong one.

#include "ParsedOptions.h"
#include "apps/ExitStatus.h"
#include "site/HostOptions.h"

#include <cctype>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(HostOptions, DefaultsNeedNoOption)
{
    // With no arguments, every path is empty and `rtu` and `tcp` are unset. The data ID is 1, the
    // interval one second and the timeout 500 ms, and cycles is 0.
    const HostOptions options = parse({});
    EXPECT_TRUE(options.pluginPath.empty());
    EXPECT_TRUE(options.configPath.empty());
    EXPECT_TRUE(options.workDir.empty());
    EXPECT_EQ(options.dataId, 1u);
    EXPECT_EQ(options.intervalSeconds, 1.0);
    EXPECT_EQ(options.cycles, 0);
    EXPECT_FALSE(options.rtu);
    EXPECT_FALSE(options.tcp);
    EXPECT_FALSE(options.slave);
    EXPECT_EQ(options.timeoutMs, 500);
    EXPECT_TRUE(options.writes.empty());
    EXPECT_FALSE(options.json || options.trace || options.help);
}

TEST(HostOptions, EveryOptionSetsItsValue)
{
    // Both "--option value" and "--option=value" are accepted, as --config=c.json shows.
    // 4294967295 is the largest data ID taken, the highest value an unsigned 32-bit number holds.
    const HostOptions options =
        parse({"--plugin", "p.so", "--config=c.json", "--workdir", "site", "--data-id",
               "4294967295", "--interval", "0.25", "--cycles", "7", "--rtu", "/dev/ttyS1",
               "--baud", "19200", "--parity", "E", "--data-bits", "7", "--stop-bits", "2",
               "--slave", "247", "--timeout", "1500", "--write", "13=170", "--write",
               "7=1,2,65535", "--json", "--trace"});
    EXPECT_EQ(options.pluginPath, "p.so");
    EXPECT_EQ(options.configPath, "c.json");
    EXPECT_EQ(options.workDir, "site");
    EXPECT_EQ(options.dataId, 4294967295u);
    EXPECT_EQ(options.intervalSeconds, 0.25);
    EXPECT_EQ(options.cycles, 7);
    ASSERT_TRUE(options.rtu);
    EXPECT_EQ(options.rtu->device, "/dev/ttyS1");
    EXPECT_EQ(options.rtu->baud, 19200);
    EXPECT_EQ(options.rtu->parity, 'E');
    EXPECT_EQ(options.rtu->dataBits, 7);
    EXPECT_EQ(options.rtu->stopBits, 2);
    EXPECT_EQ(options.slave, 247);
    EXPECT_EQ(options.timeoutMs, 1500);
    ASSERT_EQ(options.writes.size(), 2u);
    EXPECT_EQ(options.writes[0].address, 13);
    EXPECT_EQ(options.writes[0].values, std::vector<unsigned short>{170});
    // A write with one value is a single write. A write with several values is a multiple write,
    // and text() gives back the argument as it was written.
    EXPECT_FALSE(options.writes[0].isMultiple());
    EXPECT_EQ(options.writes[1].values, (std::vector<unsigned short>{1, 2, 65535}));
    EXPECT_TRUE(options.writes[1].isMultiple());
    EXPECT_EQ(options.writes[1].text(), "7=1,2,65535");
    EXPECT_TRUE(options.json && options.trace);
}

TEST(HostOptions, TcpPeerWithAndWithoutPort)
{
    EXPECT_EQ(parse({"--tcp", "unit.local"}).tcp->host, "unit.local");
    EXPECT_EQ(parse({"--tcp", "unit.local"}).tcp->port, 502);
    EXPECT_EQ(parse({"--tcp", "10.0.0.9:1502"}).tcp->host, "10.0.0.9");
    EXPECT_EQ(parse({"--tcp", "10.0.0.9:1502"}).tcp->port, 1502);
    // A bare IPv6 address has more than one colon, so the whole text is the host and the port
    // stays 502. A port after an IPv6 address needs the brackets.
    EXPECT_EQ(parse({"--tcp", "::1"}).tcp->host, "::1");
    EXPECT_EQ(parse({"--tcp", "::1"}).tcp->port, 502);
    // As quorlax-sim prints an IPv6 address it serves on.
    EXPECT_EQ(parse({"--tcp", "[::1]:1502"}).tcp->host, "::1");
    EXPECT_EQ(parse({"--tcp", "[::1]:1502"}).tcp->port, 1502);
    EXPECT_EQ(parse({"--tcp", "[fe80::1]"}).tcp->port, 502);
}

TEST(HostOptions, RetriesQuietAndVerbose)
{
    // Retries default to 2 and may be 0, verbosity defaults to Normal, and -h sets help.
    EXPECT_EQ(parse({}).retries, 2);
    EXPECT_EQ(parse({"--retries", "0"}).retries, 0);
    EXPECT_EQ(parse({}).verbosity, Verbosity::Normal);
    EXPECT_EQ(parse({"--quiet"}).verbosity, Verbosity::Quiet);
    EXPECT_EQ(parse({"--verbose"}).verbosity, Verbosity::Verbose);
    EXPECT_TRUE(parse({"-h"}).help);
}

struct WrongLine {
    std::vector<std::string> arguments;
    std::string message;
};

class HostOptionsRefused : public testing::TestWithParam<WrongLine> {};

TEST_P(HostOptionsRefused, WithAMessageNamingTheOption)
{
    try {
        parse(GetParam().arguments);
        FAIL() << "accepted";
    } catch (const UsageError& error) {
        EXPECT_EQ(error.what(), GetParam().message);
        // Every refusal is a UsageError, and exitStatusOf maps it to kExitBadInput.
        EXPECT_EQ(exitStatusOf(error), kExitBadInput);
    }
}

// "-1" and "5x" are taken as the value of --cycles and not as options. "1e12" and "inf" read as
// numbers, so they are refused by range and not by format. 31536000 is 365 × 86400 seconds. In
// "13=1,,2" the empty text between the commas is what gets reported.
INSTANTIATE_TEST_SUITE_P(
    Lines, HostOptionsRefused,
    testing::Values(
        WrongLine{{"--louder"}, "unknown option --louder"},
        WrongLine{{"extra"}, "unexpected argument \"extra\""},
        WrongLine{{"--cycles"}, "--cycles needs a value"},
        WrongLine{{"--trace=yes"}, "--trace takes no value"},
        // The cycle count is a long: 32 bits on the ARM controllers.
        WrongLine{{"--cycles", "-1"}, "--cycles must be from 0 to " +
                                          std::to_string(std::numeric_limits<long>::max()) +
                                          ", not -1"},
        WrongLine{{"--cycles", "5x"}, "--cycles needs a whole number, not \"5x\""},
        WrongLine{{"--data-id", "4294967296"},
                  "--data-id must be from 0 to 4294967295, not 4294967296"},
        WrongLine{{"--interval", "-0.5"}, "--interval must be from 0 to 31536000 seconds (a year), not -0.5"},
        WrongLine{{"--interval", "soon"}, "--interval needs a number of seconds, not \"soon\""},
        WrongLine{{"--slave", "0"}, "--slave must be from 1 to 247, not 0"},
        WrongLine{{"--timeout", "0"}, "--timeout must be from 1 to 600000, not 0"},
        WrongLine{{"--parity", "X"}, "--parity must be N, E or O, not \"X\""},
        WrongLine{{"--data-bits", "9"}, "--data-bits must be from 5 to 8, not 9"},
        WrongLine{{"--baud", "9600"},
                  "--baud, --parity, --data-bits and --stop-bits need --rtu DEVICE"},
        WrongLine{{"--rtu", "/dev/ttyS0", "--tcp", "h"}, "--rtu and --tcp cannot both be given"},
        WrongLine{{"--alarms", "http://127.0.0.1:8080/", "--site", "s.json"},
                  "--alarms asks a running controller and takes no other option"},
        WrongLine{{"--site", "s.json", "--events", "--json"},
                  "--events and --json cannot both be given"},
        WrongLine{{"--tcp", ":502"}, "--tcp needs HOST, HOST:PORT or [IPv6]:PORT, not \":502\""},
        WrongLine{{"--tcp", "[::1"}, "--tcp needs [ADDRESS] or [ADDRESS]:PORT, not \"[::1\""},
        WrongLine{{"--tcp", "[::1]1502"},
                  "--tcp needs [ADDRESS] or [ADDRESS]:PORT, not \"[::1]1502\""},
        WrongLine{{"--tcp", "[::1]:70000"}, "--tcp must be from 1 to 65535, not 70000"},
        WrongLine{{"--interval", "1e12"},
                  "--interval must be from 0 to 31536000 seconds (a year), not 1e12"},
        WrongLine{{"--interval", "inf"},
                  "--interval must be from 0 to 31536000 seconds (a year), not inf"},
        WrongLine{{"--retries", "-1"}, "--retries must be from 0 to 100, not -1"},
        WrongLine{{"--retries", "101"}, "--retries must be from 0 to 100, not 101"},
        WrongLine{{"--tcp", "h:0"}, "--tcp must be from 1 to 65535, not 0"},
        WrongLine{{"--write", "13"}, "--write needs ADDR=VALUE or ADDR=V1,V2,..., not \"13\""},
        WrongLine{{"--write", "13=65536"}, "--write must be from 0 to 65535, not 65536"},
        WrongLine{{"--write", "13=1,,2"}, "--write needs a whole number, not \"\""}),
    // The arguments as the name, readable and stable: "--cycles -1" is
    // "cycles_minus1"; the index keeps two alike apart.
    [](const testing::TestParamInfo<WrongLine>& info) {
        // Traced for {"--cycles", "-1"} at index 4: the "--" adds nothing, "cycles" is copied and
        // a '_' closes the argument. The '-' of "-1" follows '_' in an argument that does not
        // start with "--", so it becomes "minus". The result is "cycles_minus1_4". "--trace=yes"
        // at index 3 gives "trace_yes_3".
        std::string name;
        for (const std::string& argument : info.param.arguments) {
            for (const char c : argument) {
                // isalnum on a negative char value is undefined, so the character is cast to
                // unsigned char first.
                if (std::isalnum(static_cast<unsigned char>(c))) {
                    name += c;
                } else if (c == '-' && (name.empty() || name.back() == '_')) {
                    name += name.empty() || argument.rfind("--", 0) == 0 ? "" : "minus";
                } else if (!name.empty() && name.back() != '_') {
                    name += '_';
                }
            }
            if (!name.empty() && name.back() != '_') {
                name += '_';
            }
        }
        // The index is added because two cases could give the same name from the arguments alone.
        return name + std::to_string(info.index);
    });

TEST(HostOptions, AMultipleWriteHoldsAtMost123Values)
{
    std::string values = "1";
    for (int i = 2; i <= 123; ++i) {
        values += "," + std::to_string(i);
    }
    // 123 values is the most accepted, the Modbus limit for one multiple write. One more throws
    // UsageError.
    EXPECT_EQ(parse({"--write", "1=" + values}).writes.at(0).values.size(), 123u);
    EXPECT_THROW(parse({"--write", "1=" + values + ",124"}), UsageError);
}

}  // namespace
