// A one-unit run's console over a site of one unit on the simulator core:
// cycles completed and failed as the line thread ends them, the command
// line's writes after the first completed cycle, and the document for
// scripts.

#include "SiteTestSupport.h"
#include "sim/Simulator.h"
#include "site/LineWorker.h"
#include "site/OneUnitConsole.h"
#include "site/Site.h"
#include "site/SiteUnit.h"

#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Milliseconds the line waits for each reply; run hands it to tcpLine for the unit's TCP line.
constexpr int kTimeoutMs = 1000;

// Each test builds one rig, may set up the simulated unit through simulator, then calls run once;
// out gathers everything the console printed, including the statistics line from finish, for the
// checks that search it.
struct ConsoleRig {
    Simulator simulator;
    std::ostringstream out;

    // The simulator is listening as soon as the rig exists, before run builds the site that
    // connects to it.
    explicit ConsoleRig(SimulatorOptions options = staticUnit()) : simulator(options)
    {
        // Port 0 lets the system pick a free port; run reads the chosen one back through
        // simulator.port().
        simulator.startTcp("127.0.0.1", 0);
    }

    // The base options for every test here; droppingEvery and the write cases add unanswered or
    // wrongly echoed replies on top of them.
    static SimulatorOptions staticUnit()
    {
        SimulatorOptions options;
        options.scenario = "static";
        return options;
    }

    // Polls `cycles` cycles `interval` seconds apart, as quorlax-host does.
    PollStatistics run(OneUnitConsoleSettings settings, double interval = 0, int retries = 0)
    {
        // Patient: a reply merely late on a busy machine is no lost one.
        LineLayout line = tcpLine(simulator.port(), kTimeoutMs);
        // With the default of 0, a single unanswered request fails its cycle at once; only the
        // retry test passes 1.
        line.retries = retries;
        SiteOptions options;
        // Trace and diagnostics go to this local stream so they never mix into out, whose text the
        // tests count.
        std::ostringstream trace;
        options.trace = &trace;
        options.diagnostics = &trace;
        options.offlineBackoff = false;
        // The site and the console get the same cycle count, so the wait below can end on
        // console.done() once the last cycle is reported.
        options.cyclesPerUnit = settings.cycles;
        Site site(oneUnitSite(line, exampleUnit(1, 1, interval)),
                  LoadedPlugin::load(QUORLAX_PLUGIN_PATH), options);
        OutputStreams streams(out);
        OneUnitConsole console(site, streams, std::move(settings));
        // Hooked before start, so the line thread's first cycle is already watched; findUnit(1)
        // finds the unit that exampleUnit(1, 1, interval) built.
        site.beforeStart([&](LineWorker& worker) { console.watch(*worker.findUnit(1)); });
        site.start();
        // An upper bound: if done() never comes, the run still stops and finish reports what was
        // counted, so the checks fail instead of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!console.done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        // The site is stopped before finish, so no cycle ends while the statistics are taken.
        site.stop();
        return console.finish(false);
    }
};

// Only the cycle count is set; with run's default interval of 0 the cycles follow each other
// without a pause.
OneUnitConsoleSettings backToBack(long cycles)
{
    OneUnitConsoleSettings settings;
    settings.cycles = cycles;
    return settings;
}

// Searching again from at + 1 also counts overlapping matches: "aa" in "aaa" counts 2.
std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The simulator leaves every requests-th request of the run unanswered, counting across cycles and
// writes, as the traces in the tests below rely on.
SimulatorOptions droppingEvery(int requests)
{
    SimulatorOptions options = ConsoleRig::staticUnit();
    options.dropEvery = requests;
    return options;
}

// Each cycle is 14 reads, so 3 completed cycles give 42 replies.
TEST(OneUnitConsole, EveryCycleCompletesOnAnAnsweringUnit)
{
    ConsoleRig rig;
    // Register 22 holds 250; the check below expects the printout to show 25 under its label once
    // in each of the 3 cycles.
    rig.simulator.unit().set(22, 250);
    const PollStatistics statistics = rig.run(backToBack(3));
    EXPECT_EQ(statistics.cycles, 3);
    EXPECT_EQ(statistics.completed, 3);
    EXPECT_EQ(statistics.failed, 0);
    EXPECT_EQ(statistics.replies, 42u);
    EXPECT_FALSE(statistics.interrupted);
    EXPECT_EQ(occurrences(rig.out.str(), "  回风温度 25 "), 3u) << rig.out.str();
    // Exactly one statistics line: finish writes it once, at the end.
    EXPECT_EQ(occurrences(rig.out.str(), "statistics: 3 cycles, 3 completed, 0 failed; 42 replies"),
              1u)
        << rig.out.str();
}

TEST(OneUnitConsole, ASilentRequestFailsItsCycleAndTheNextStartsOver)
{
    // Request 19 is the fifth of cycle 2; request 38 is never reached.
    ConsoleRig rig(droppingEvery(19));
    // Cycle 1 takes requests 1 to 14; cycle 2 gets replies to 15 to 18 before 19 is lost; cycle 3
    // starts over at read 1 with requests 20 to 33, so replies are 14 + 4 + 14 = 32.
    const PollStatistics statistics = rig.run(backToBack(3));
    EXPECT_EQ(statistics.cycles, 3);
    EXPECT_EQ(statistics.completed, 2);
    EXPECT_EQ(statistics.failed, 1);
    EXPECT_EQ(statistics.failures, 1u);
    EXPECT_EQ(statistics.replies, 14u + 4u + 14u);
    // Which read of the chain, the request itself, the slave and the cause.
    EXPECT_EQ(occurrences(rig.out.str(), "cycle 2 failed: read 5 of 14, function 3 start "), 1u)
        << rig.out.str();
    // The same failure report goes on to name the slave and the cause, which ends its text line.
    EXPECT_EQ(occurrences(rig.out.str(), ", slave 1: timeout\n"), 1u) << rig.out.str();
    EXPECT_EQ(occurrences(rig.out.str(), "cycle 3 completed"), 1u) << rig.out.str();
    // run's default of 0 retries means the lost request was never sent again.
    EXPECT_EQ(statistics.retries, 0u);
}

TEST(OneUnitConsole, ARetryHidesASilentRequestFromTheDevice)
{
    // Requests 19 and 38 go unanswered; each is sent again.
    ConsoleRig rig(droppingEvery(19));
    // With one retry, 19 is resent as 20, so cycle 2 uses requests 15 to 29 and cycle 3 starts at
    // 30; its ninth send, 38, is lost and resent as 39: two retries, and each cycle still gets all
    // 14 replies.
    const PollStatistics statistics = rig.run(backToBack(3), 0, 1);
    EXPECT_EQ(statistics.completed, 3);
    EXPECT_EQ(statistics.failures, 0u);
    EXPECT_EQ(statistics.retries, 2u);
    EXPECT_EQ(statistics.replies, 42u);
}

// One case of the parameterised write test: name names the case, wrongEcho and dropEvery set up
// the simulator, and the rest are the expected completed cycles, failed writes and printed text.
struct WriteOutcome {
    const char* name;
    bool wrongEcho;
    int dropEvery;
    long completed;
    long writesFailed;
    std::string line;
};

class OneUnitConsoleWrites : public testing::TestWithParam<WriteOutcome> {};

TEST_P(OneUnitConsoleWrites, FollowTheFirstCompletedCycle)
{
    const WriteOutcome& outcome = GetParam();
    SimulatorOptions options = ConsoleRig::staticUnit();
    options.badEcho = outcome.wrongEcho;
    options.dropEvery = outcome.dropEvery;
    ConsoleRig rig(options);
    OneUnitConsoleSettings settings = backToBack(2);
    // Register 13 gets one value and register 7 two; the printout shows them as 13=85 and 7=1,2.
    settings.writes = {WriteRequest{13, {85}}, WriteRequest{7, {1, 2}}};
    // Time enough between the cycles for both writes.
    const PollStatistics statistics = rig.run(settings, 2.5);
    const std::string out = rig.out.str();
    EXPECT_EQ(statistics.completed, outcome.completed) << out;
    // line holds both write results in order, so they must be printed one right after the other.
    EXPECT_NE(out.find(outcome.line), std::string::npos) << out;
    // Written once, after cycle 1 and before cycle 2 ends.
    EXPECT_EQ(occurrences(out, "write 13=85: "), 1u) << out;
    // out.find gives the first position of each text; this places the write after cycle 1's
    // report.
    EXPECT_GT(out.find("write 13=85: "), out.find("cycle 1 completed")) << out;
    EXPECT_LT(out.find("write 7=1,2: "), out.find("cycle 2 ")) << out;
    EXPECT_EQ(statistics.writesFailed, outcome.writesFailed) << out;
}

// In WrongEcho both cycles complete yet both writes count as failed. In NoAnswer the lost 15th
// request is the first write, request 16 acknowledges the second, and cycle 2's reads take 17 to
// 30, so its 14th read is lost: 1 completed cycle, 1 failed write.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, OneUnitConsoleWrites,
    testing::Values(
        WriteOutcome{"Acknowledged", false, 0, 2, 0,
                     "write 13=85: acknowledged by the unit (1)\n"
                     "write 7=1,2: acknowledged by the unit (1)\n"},
        WriteOutcome{"WrongEcho", true, 0, 2, 2,
                     "write 13=85: the unit echoed something else (3)\n"
                     "write 7=1,2: the unit echoed something else (3)\n"},
        // Requests 1 to 14 are cycle 1; the single write is the 15th (and
        // the 14th read of cycle 2 the 30th, so that cycle fails).
        WriteOutcome{"NoAnswer", false, 15, 1, 1,
                     "write 13=85: no answer from the unit (-1): function 6 start 13 count 1, "
                     "slave 1: timeout\n"
                     "write 7=1,2: acknowledged by the unit (1)\n"}),
    [](const testing::TestParamInfo<WriteOutcome>& info) { return std::string(info.param.name); });

TEST(OneUnitConsole, WritesWaitForAFirstCompletedCycle)
{
    ConsoleRig rig;
    // Cycle 1 fails at its first request; cycle 2 completes, then the write.
    rig.simulator.unit().dropNextReplies(1);
    OneUnitConsoleSettings settings = backToBack(2);
    settings.writes = {WriteRequest{13, {85}}};
    const PollStatistics statistics = rig.run(settings);
    const std::string out = rig.out.str();
    EXPECT_LT(out.find("cycle 1 failed"), out.find("cycle 2 completed")) << out;
    EXPECT_GT(out.find("write 13=85: acknowledged"), out.find("cycle 2 completed")) << out;
    // The simulator's register 13 shows that the write reached the unit, not only that it was
    // acknowledged.
    EXPECT_EQ(rig.simulator.unit().get(13), 85);
    EXPECT_EQ(statistics.writesFailed, 0);
}

TEST(OneUnitConsole, WritesAreNotSentWithoutACompletedCycle)
{
    // Every request is dropped, so the one cycle fails, the write is refused before it is sent and
    // counted as failed, and register 13 keeps a value other than 85.
    ConsoleRig rig(droppingEvery(1));
    OneUnitConsoleSettings settings = backToBack(1);
    settings.writes = {WriteRequest{13, {85}}};
    const PollStatistics statistics = rig.run(settings);
    EXPECT_NE(rig.out.str().find("write 13=85: not sent, no poll cycle completed\n"),
              std::string::npos)
        << rig.out.str();
    EXPECT_EQ(statistics.writesFailed, 1);
    EXPECT_EQ(statistics.completed, 0);
    EXPECT_NE(rig.simulator.unit().get(13), 85);
}

TEST(OneUnitConsole, JsonPrintsTheDocumentTextAsItStands)
{
    ConsoleRig rig;
    OneUnitConsoleSettings settings = backToBack(2);
    // In JSON mode each cycle prints its document as one text line starting with a brace, and no
    // "cycle " reports.
    settings.json = true;
    rig.run(settings);
    std::vector<std::string> documents;
    for (const std::string& line : textLines(rig.out.str())) {
        // rfind from position 0 can only match at the start, so this is a prefix test.
        if (line.rfind("{", 0) == 0) {
            documents.push_back(line);
        }
    }
    ASSERT_EQ(documents.size(), 2u) << rig.out.str();
    // The device's own text: its compact form, non-ASCII escaped.
    EXPECT_NE(documents[0].find("\"\\u66f4\\u65b0\\u65f6\\u95f4\":\""), std::string::npos)
        << documents[0];
    // The parsed first document must hold the array as the device gave it, in full.
    EXPECT_EQ(parseJson(documents[0])["AlertArray"].size(), 15u);
    EXPECT_EQ(occurrences(rig.out.str(), "cycle "), 0u);
}

}  // namespace
