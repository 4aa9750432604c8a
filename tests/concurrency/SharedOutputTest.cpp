// The controller's output as its threads share it: the console prints each
// unit's completed cycle on its subscriber thread, the line threads write
// trace and diagnostic lines, and the main thread prints the statistics,
// all to the one standard output the program took over. Under
// ThreadSanitizer (`scripts/test.sh --tsan`) a buffer or stream touched by
// two threads at once is a failed test; without it, a line cut into by
// another is.

#include "SiteTestSupport.h"
#include "sim/Simulator.h"
#include "site/OutputStreams.h"
#include "site/Site.h"
#include "site/SiteConsole.h"
#include "site/StatisticsReport.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kUnits = 12;

// Standard output pointed at a pipe while it lives, everything that comes
// through it kept; file descriptor 1 is given back at the end.
class CapturedStandardOutput {
public:
    CapturedStandardOutput()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("no pipe");
        }
        savedOutput_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        readEnd_ = ends[0];
        reader_ = std::thread([this] {
            char chunk[65536];
            for (;;) {
                const ssize_t got = read(readEnd_, chunk, sizeof chunk);
                if (got <= 0) {
                    return;
                }
                text_.append(chunk, static_cast<std::size_t>(got));
            }
        });
    }

    // Gives file descriptor 1 back (the pipe ends when every copy of its
    // writing end is closed) and returns what came through.
    std::string finish()
    {
        dup2(savedOutput_, STDOUT_FILENO);
        close(savedOutput_);
        reader_.join();
        close(readEnd_);
        return text_;
    }

private:
    int savedOutput_ = -1;
    int readEnd_ = -1;
    std::thread reader_;
    std::string text_;
};

// "" when `line` is one whole line the controller prints in table mode
// with --stats-json and --trace, else why not.
std::string judgeLine(const std::string& line)
{
    if (line.rfind("{", 0) == 0) {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value statistics;
        std::string errors;
        reader->parse(line.data(), line.data() + line.size(), &statistics, &errors);
        return statistics.isObject() && statistics.isMember("lines") ? "" : "a cut statistics line";
    }
    if (line.find('{') != std::string::npos) {
        return "statistics inside another line";
    }
    const bool known = line.rfind("unit ", 0) == 0 || line.rfind("line ", 0) == 0 ||
                       line.rfind("  ", 0) == 0 ||
                       line.rfind("cycle ", 0) == 0 || line.rfind("trace ", 0) == 0;
    return known ? "" : "not a line the controller prints";
}

TEST(SharedOutput, ConsoleTraceAndStatisticsFromTheirThreadsComeOutInWholeLines)
{
    SimulatorOptions simulatorOptions;
    simulatorOptions.scenario = "static";
    for (int slave = 2; slave <= kUnits; ++slave) {
        simulatorOptions.moreSlaves.push_back(slave);
    }
    Simulator simulator(simulatorOptions);
    simulator.startTcp("127.0.0.1", 0);
    SiteLayout layout;
    layout.name = "shared output";
    layout.lines.push_back(tcpLine(simulator.port(), 500));
    for (int slave = 1; slave <= kUnits; ++slave) {
        layout.lines[0].units.push_back(exampleUnit(static_cast<unsigned>(slave), slave, 0.01));
    }

    CapturedStandardOutput captured;
    {
        std::unique_ptr<OutputStreams> streams = OutputStreams::redirect(StreamChoice{});
        SiteOptions siteOptions;
        siteOptions.trace = &streams->output();
        siteOptions.traceOn = true;
        siteOptions.diagnostics = &streams->errors();
        Site site(layout, LoadedPlugin::load(QUORLAX_PLUGIN_PATH), siteOptions);
        SiteConsole console(site, streams->output(), streams->output(), false);
        site.start();
        // Statistics as fast as the main thread can print them, as a burst of
        // SIGUSR1 asks for them, while the units complete cycles.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int printed = 0;
        while (std::chrono::steady_clock::now() < until || printed < 50) {
            printSiteStatistics(site, nullptr, streams->output(), true);
            ++printed;
        }
        site.stop();
        console.finish();
    }
    const std::vector<std::string> lines = textLines(captured.finish());

    int statisticsLines = 0;
    int cycleLines = 0;
    int traceLines = 0;
    for (const std::string& line : lines) {
        const std::string wrong = judgeLine(line);
        ASSERT_EQ(wrong, "") << line;
        statisticsLines += line.rfind("{", 0) == 0;
        cycleLines += line.rfind("unit ", 0) == 0;
        traceLines += line.rfind("trace ", 0) == 0;
    }
    EXPECT_GE(statisticsLines, 50);
    EXPECT_GT(cycleLines, kUnits);
    EXPECT_GT(traceLines, 0);
}

}  // namespace
