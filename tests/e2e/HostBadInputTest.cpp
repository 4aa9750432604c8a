// Each kind of bad input, tried once: the message names the file and what
// is wrong, and the exit status says whose fault it is (2 the input's, 1
// the run's).

#include "E2eSupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A loopback port nobody listens on: bound once, then given back.
std::string closedLoopbackAddress()
{
    // Binding to port 0 lets the kernel pick a free port; once the socket is closed nothing
    // listens there, so a connection is refused.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// One parameter case; `name` becomes the suffix of the test's name.
struct BadInput {
    const char* name;
    // Files to make in the scratch directory: relative path -> content.
    std::map<std::string, std::string> files;
    // Options; "DIR" stands for the scratch directory.
    std::vector<std::string> options;
    // The exit status expected: 2 for bad input, 1 for a failed run.
    int exitStatus;
    std::string message;  // "DIR" stands for the scratch directory
};

// Skips past each inserted directory, so a directory whose own path contains "DIR" is not replaced
// again; "DIR/site.json" with "/tmp/x" gives "/tmp/x/site.json".
std::string replaceDir(std::string text, const std::string& dir)
{
    for (auto at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at)) {
        text.replace(at, 3, dir);
        at += dir.size();
    }
    return text;
}

class HostBadInput : public testing::TestWithParam<BadInput> {};

TEST_P(HostBadInput, IsNamedAndEndsTheRunWithItsStatus)
{
    const BadInput& input = GetParam();
    ScratchDir dir;
    for (const auto& file : input.files) {
        dir.write(file.first, file.second);
    }
    // One cycle bounds a run that wrongly gets past its input.
    std::vector<std::string> arguments{kHostProgram, "--cycles", "1"};
    bool serial = false;
    for (const auto& option : input.options) {
        arguments.push_back(replaceDir(option, dir.path()));
        // Checked on the option as written, before DIR is replaced.
        serial = serial || option == "--rtu";
    }
    // An unreachable unit: a run that wrongly gets past the input fails
    // there with status 1, never waits.
    if (!serial) {
        arguments.push_back("--tcp");
        arguments.push_back(closedLoopbackAddress());
    }
    // runProgram's default limit of 60 seconds ends a run that hangs, giving status -1 and failing
    // the status check.
    const ProgramResult run = runProgram(arguments);
    EXPECT_EQ(run.exitStatus, input.exitStatus) << run.err;
    // A substring search: the message only has to appear somewhere in standard error, after the
    // program's name prefix.
    EXPECT_NE(run.err.find("quorlax-host: " + replaceDir(input.message, dir.path())),
              std::string::npos)
        << run.err;
}

// A signal-definition file with both [AI] and [ALARM], for cases that must fail somewhere other
// than this file.
const char* const kGoodIni = "[AI]\n回风温度 = 0151011001,回风温度\n[ALARM]\n整机故障 = 0153015001\n";

// UnitUnreachable is the only case expecting 1: its input is good, so the run reaches the closed
// address. HostSettingOutOfRange stops its message at "must be", so only that start is checked.
// The last lambda turns each case's name into the test's name, so names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Inputs, HostBadInput,
    testing::Values(
        BadInput{"UnknownOption", {}, {"--colour"}, 2, "unknown option --colour"},
        BadInput{"OptionOutOfRange", {}, {"--slave", "300"}, 2,
                 "--slave must be from 1 to 247, not 300"},
        BadInput{"ConfigurationNotJson",
                 {{"site.json", "{\n  \"appSetting\": { \"b_mode\": \"1\" }\n  \"modbus\": {}\n}\n"}},
                 {"--config", "DIR/site.json"}, 2,
                 "the configuration is not valid JSON: DIR/site.json:3:3: Missing ',' or '}' in "
                 "object declaration"},
        BadInput{"ConfigurationKeyTwice",
                 {{"site.json", "{\n  \"appSetting\": { \"b_mode\": \"1\" },\n  \"appSetting\": {}\n}\n"}},
                 {"--config", "DIR/site.json"}, 2,
                 "the configuration is not valid JSON: DIR/site.json:3:3: Duplicate key: "
                 "'appSetting'"},
        BadInput{"ConfigurationNestedTooDeeply", {{"site.json", std::string(1000, '[')}},
                 {"--config", "DIR/site.json"}, 2,
                 "the configuration is not valid JSON: DIR/site.json:1:1001: nested too deeply"},
        BadInput{"ConfigurationMissing", {}, {"--config", "DIR/none.json"}, 2,
                 "cannot read the configuration DIR/none.json: No such file or directory"},
        BadInput{"ChangeReportOfTheWrongKind",
                 {{"site.json", R"({"changeReport": {"0151011001": {"absDelta": "big"}}})"}},
                 {"--config", "DIR/site.json"}, 2,
                 "DIR/site.json: \"changeReport\".\"0151011001\".\"absDelta\" must be a number "
                 "of 0 or more"},
        BadInput{"SignalDefinitionLineWithoutEquals",
                 {{"ini/quorlax.ini", "[AI]\n回风温度 0151011001\n[ALARM]\n整机故障 = 1\n"}},
                 {"--workdir", "DIR"}, 2,
                 "signal-definition file DIR/ini/quorlax.ini line 2: '=' character not found in "
                 "line"},
        BadInput{"SignalDefinitionWithoutAlarms",
                 {{"ini/quorlax.ini", "[AI]\n回风温度 = 0151011001,回风温度\n"}},
                 {"--workdir", "DIR"}, 2,
                 "the signal-definition file under DIR/ini/ lacks the section [ALARM]"},
        BadInput{"HostSettingOutOfRange",
                 {{"site.json", R"({"modbus": {"slave": 0}})"}, {"ini/quorlax.ini", kGoodIni}},
                 {"--config", "DIR/site.json", "--workdir", "DIR"}, 2,
                 "the device refused DIR/site.json: host setting \"modbus\".\"slave\" must be"},
        BadInput{"PluginMissing", {}, {"--plugin", "DIR/quorlax.so"}, 2,
                 "cannot load the plug-in DIR/quorlax.so: DIR/quorlax.so: cannot open shared "
                 "object file"},
        BadInput{"PluginWithoutGetProviders", {}, {"--plugin", QUORLAX_NOT_A_PLUGIN}, 2,
                 std::string("the plug-in ") + QUORLAX_NOT_A_PLUGIN + " has no get_providers"},
        BadInput{"SerialDeviceMissing", {{"ini/quorlax.ini", kGoodIni}},
                 {"--workdir", "DIR", "--rtu", "DIR/ttyNone"}, 2,
                 "cannot open the serial device DIR/ttyNone: No such file or directory"},
        BadInput{"UnitUnreachable", {{"ini/quorlax.ini", kGoodIni}}, {"--workdir", "DIR"}, 1,
                 "cannot connect to 127.0.0.1:"}),
    [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

}  // namespace
