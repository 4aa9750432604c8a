// What quorlax-host --site prints while every one of its threads has
// something to say: many units completing cycles, statistics asked for by
// a burst of SIGUSR1 and every second. The controller keeps running and
// every line comes out whole.

#include "ChildProcess.h"
#include "E2eSupport.h"
#include "SiteTestSupport.h"
#include "TargetCommand.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kLines = 3;
constexpr int kUnitsPerLine = 15;

// True when `line` is exactly one JSON object (nothing before or after it).
bool wholeJsonObject(const std::string& line)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    return reader->parse(line.data(), line.data() + line.size(), &value, &errors) &&
           value.isObject();
}

// "" when `line` is one whole line of the controller's output, else why not.
// Lines opening with "{" are documents or statistics; any other line
// holds none.
std::string judgeLine(const std::string& line)
{
    if (line.rfind("{", 0) == 0) {
        return wholeJsonObject(line) ? "" : "not one whole JSON object";
    }
    if (line.find("{\"") != std::string::npos) {
        return "a JSON object inside another line";
    }
    return "";
}

struct OutputCase {
    const char* name;
    std::vector<std::string> options;
};

class SiteOutputTest : public ::testing::TestWithParam<OutputCase> {
protected:
    void SetUp() override
    {
        directory_ = fs::temp_directory_path() /
                     ("quorlax-site-output-" + std::to_string(::getpid()) + "-" +
                      GetParam().name);
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    fs::path directory_;
};

TEST_P(SiteOutputTest, BurstOfStatisticsRequestsAmongManyUnitsCutsNoLine)
{
    std::string slaves;
    for (int slave = 1; slave <= kUnitsPerLine; ++slave) {
        slaves += (slave > 1 ? "," : "") + std::to_string(slave);
    }
    std::vector<std::unique_ptr<BackgroundProgram>> simulators;
    std::string lines;
    for (int l = 0; l < kLines; ++l) {
        const int port = unusedPort();
        simulators.push_back(std::make_unique<BackgroundProgram>(std::vector<std::string>{
            kSimProgram, "--tcp", "127.0.0.1:" + std::to_string(port), "--scenario", "static",
            "--slave", slaves}));
        ASSERT_FALSE(simulators.back()->readLine().empty());
        std::string units;
        for (int slave = 1; slave <= kUnitsPerLine; ++slave) {
            units += (slave > 1 ? ", " : "") + std::string("{\"dataId\": ") +
                     std::to_string(l * 100 + slave) + ", \"slave\": " + std::to_string(slave) +
                     ", \"config\": \"" + kExampleConfig + "\"}";
        }
        lines += (l > 0 ? ",\n" : "") + std::string("{\"name\": \"line") + std::to_string(l) +
                 "\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
                 "}, \"timeoutMs\": 500, \"units\": [" + units + "]}";
    }
    const fs::path site = directory_ / "site.json";
    std::ofstream(site) << "{\"site\": \"burst\", \"interval\": 0.05, \"lines\": [\n"
                        << lines << "]}\n";

    // Standard error to a file, so its device lines never wait on a reader.
    const fs::path errors = directory_ / "errors.txt";
    std::vector<std::string> program{kHostProgram, "--site", site.string(), "--stats-every", "1"};
    program.insert(program.end(), GetParam().options.begin(), GetParam().options.end());
    std::vector<std::string> arguments{"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", errors.string()};
    for (const std::string& word : targetCommand(program)) {
        arguments.push_back(word);
    }
    BackgroundProgram host(arguments);
    // Signals only once it runs (its first line is out): before main, their
    // default action would end any program.
    std::vector<std::string> out{host.readLine(30s)};
    ASSERT_FALSE(out.front().empty());
    // Standard output is read as it comes, so the controller never waits on it.
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading) {
            std::string line = host.readLine(200ms);
            if (!line.empty()) {
                out.push_back(std::move(line));
            }
        }
    });
    const auto until = std::chrono::steady_clock::now() + 6s;
    int signals = 0;
    while (std::chrono::steady_clock::now() < until) {
        host.sendSignal(SIGUSR1);
        ++signals;
        std::this_thread::sleep_for(10ms);
    }
    reading = false;
    reader.join();
    host.sendSignal(SIGTERM);
    const ProgramResult result = host.wait(60s);
    ASSERT_EQ(result.exitStatus, 0);

    for (const std::string& line : textLines(result.out)) {
        out.push_back(line);
    }
    int jsonLines = 0;
    for (const std::string& line : out) {
        ASSERT_EQ(judgeLine(line), "") << line;
        jsonLines += line.rfind("{", 0) == 0;
    }
    std::ifstream errorFile(errors);
    const std::string errorText((std::istreambuf_iterator<char>(errorFile)),
                                std::istreambuf_iterator<char>());
    for (const std::string& line : textLines(errorText)) {
        ASSERT_EQ(judgeLine(line), "") << line;
        jsonLines += line.rfind("{", 0) == 0;
    }
    // The burst was answered: some statistics and cycles came out at all.
    EXPECT_GT(signals, 100);
    EXPECT_GT(jsonLines, 20);
    EXPECT_GT(out.size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SiteOutputTest,
    ::testing::Values(OutputCase{"table_with_statistics_json", {"--stats-json"}},
                      OutputCase{"table_with_trace", {"--stats-json", "--trace"}},
                      OutputCase{"json", {"--json", "--stats-json"}}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

}  // namespace
