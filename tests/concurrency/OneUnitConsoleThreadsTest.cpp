// A one-unit run's console is told each cycle on the unit's line thread and
// sends the command line's writes through the site's queue, while outlets
// read the site and queue writes of their own from other threads.

#include "SiteTestSupport.h"
#include "sim/Simulator.h"
#include "site/LineWorker.h"
#include "site/OneUnitConsole.h"
#include "site/Site.h"
#include "site/SiteUnit.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(OneUnitConsoleThreads, CyclesWritesAndReadersFromOtherThreads)
{
    SimulatorOptions simulated;
    simulated.scenario = "static";
    Simulator simulator(simulated);
    simulator.startTcp("127.0.0.1", 0);

    constexpr long kCycles = 6;
    SiteOptions options;
    std::ostringstream trace;
    options.trace = &trace;
    options.diagnostics = &trace;
    options.offlineBackoff = false;
    options.cyclesPerUnit = kCycles;
    Site site(oneUnitSite(tcpLine(simulator.port(), 300), exampleUnit(1, 1, 0.05)),
              LoadedPlugin::load(QUORLAX_PLUGIN_PATH), options);
    std::ostringstream printed;
    OutputStreams streams(printed);
    OneUnitConsoleSettings settings;
    settings.cycles = kCycles;
    settings.writes = {WriteRequest{13, {85}}, WriteRequest{7, {1, 2}}};
    OneUnitConsole console(site, streams, settings);
    site.beforeStart([&](LineWorker& line) { console.watch(*line.findUnit(1)); });
    site.start();

    // An outlet's thread: reads the unit and queues writes of its own.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread outlet([&] {
        while (!done) {
            const UnitSnapshotPtr snapshot = site.snapshot(1);
            (void)site.statistics(1);
            if (snapshot && snapshot->online && answered < 3) {
                site.queueWrite(1, RegisterWrite{14, {1}},
                                WriteOrigin{WriteOutlet::CommandLine, "test"},
                                [&](int) { ++answered; });
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!console.done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    done = true;
    outlet.join();
    site.stop();
    const PollStatistics statistics = console.finish(false);

    EXPECT_EQ(statistics.completed, kCycles);
    EXPECT_EQ(statistics.writesFailed, 0);
    EXPECT_NE(printed.str().find("write 13=85: acknowledged by the unit (1)"), std::string::npos)
        << printed.str();
    EXPECT_NE(printed.str().find("write 7=1,2: acknowledged by the unit (1)"), std::string::npos)
        << printed.str();
    EXPECT_EQ(simulator.unit().get(13), 85);
}

}  // namespace
