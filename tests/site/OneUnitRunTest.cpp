// quorlax-host without --site is a site of one unit, polled by its line's
// thread like any other: a console watching the unit prints each cycle as
// it ends, while the site keeps the unit's snapshot and counts, carries
// queued writes to that thread, and stores history.

#include "ChildProcess.h"
#include "E2eSupport.h"
#include "SiteTestSupport.h"
#include "sim/Simulator.h"
#include "site/ConsoleReport.h"
#include "site/IsoTime.h"
#include "site/LineWorker.h"
#include "site/OneUnitSite.h"
#include "site/OneUnitConsole.h"
#include "site/Site.h"
#include "site/SiteUnit.h"
#include "site/TimeText.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// queueWrite takes an origin; this one marks the test's write as coming from the command line,
// labelled "test".
const WriteOrigin kTestOrigin{WriteOutlet::CommandLine, "test"};

// Every test gets a scratch folder named after the process and the test, so concurrent test
// processes and the tests of one process never share a history store.
class OneUnitRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory_ = fs::temp_directory_path() /
                     ("quorlax-one-unit-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Cleared first, in case an earlier run with the same process number and test name left
        // files behind.
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    // The file does not exist before a test's first run; --history given to the host program
    // creates it inside the scratch folder.
    std::string store() const { return (directory_ / "history.sqlite").string(); }

    fs::path directory_;
};

}  // namespace

TEST_F(OneUnitRun, TheLineThreadPollsCarriesQueuedWritesAndTheConsolePrintsEachCycle)
{
    SimulatorOptions simulated;
    simulated.slave = 1;
    simulated.scenario = "static";
    Simulator simulator(simulated);
    simulator.startTcp("127.0.0.1", 0);

    SiteOptions options;
    std::ostringstream trace;
    options.trace = &trace;
    constexpr long kCycles = 4;
    options.cyclesPerUnit = kCycles;
    UnitLayout unit = exampleUnit(4, 1);
    // With cycles 0.3 s apart, 4 cycles span about 0.9 s, so the write queued at 400 ms lands
    // while the line waits between cycles.
    unit.intervalSeconds = 0.3;
    Site site(oneUnitSite(tcpLine(simulator.port(), 300), unit),
              LoadedPlugin::load(QUORLAX_PLUGIN_PATH), options);
    std::ostringstream printed;
    OutputStreams streams(printed);
    // Documents printed (counted below, one a cycle), kCycles cycles and no writes of its own; the
    // write comes only through queueWrite.
    OneUnitConsole console(site, streams, OneUnitConsoleSettings{true, kCycles, {}});
    site.beforeStart([&](LineWorker& line) { console.watch(*line.findUnit(4)); });
    site.start();

    // Another thread queues a write while the line waits between cycles.
    std::promise<std::pair<int, std::thread::id>> written;
    std::thread writer([&] {
        std::this_thread::sleep_for(400ms);
        // The callback records the result and the thread it ran on; a promise takes set_value
        // once, so the callback must run once.
        site.queueWrite(4, RegisterWrite{13, {170}}, kTestOrigin, [&](int result) {
            written.set_value({result, std::this_thread::get_id()});
        });
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Waits for the console, bounded at 20 s so a stuck run fails the checks instead of hanging.
    while (!console.done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Taken before join: after join get_id returns the default id, which would differ from any
    // thread and make the check below pass for nothing.
    const std::thread::id writerThread = writer.get_id();
    writer.join();
    // Stopped only after the writer has queued its write, so the write is queued while the line
    // still runs.
    site.stop();
    const PollStatistics statistics = console.finish(false);

    auto future = written.get_future();
    // If the callback never ran the future stays unready; asserting on wait_for keeps get from
    // blocking forever.
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto [result, answeredOn] = future.get();
    EXPECT_EQ(result, kWriteAcknowledged);
    // On the line's thread: neither this one nor the one that asked.
    EXPECT_NE(answeredOn, std::this_thread::get_id());
    EXPECT_NE(answeredOn, writerThread);
    // The simulator's register confirms the value arrived, beyond the acknowledgement.
    EXPECT_EQ(simulator.unit().get(13), 170);

    EXPECT_EQ(statistics.completed, kCycles);
    EXPECT_EQ(statistics.cycles, kCycles);
    // The site's own counts agree with the console's.
    EXPECT_EQ(site.statistics(4).completedCycles, static_cast<std::size_t>(kCycles));
    const UnitSnapshotPtr snapshot = site.snapshot(4);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->completedCycles, kCycles);
    EXPECT_EQ(snapshot->record.size(), 93u);
    // One printed document a cycle (change reports beside them), the
    // snapshot's the last of them; then the statistics line.
    std::vector<std::string> documents;
    for (const std::string& line : textLines(printed.str())) {
        if (line.rfind("{", 0) == 0) {
            documents.push_back(line);
        }
    }
    ASSERT_EQ(documents.size(), static_cast<std::size_t>(kCycles)) << printed.str();
    // The snapshot holds the same document the console printed last.
    EXPECT_EQ(parseJson(snapshot->document), parseJson(documents.back()));
    const auto printedLines = textLines(printed.str());
    EXPECT_EQ(printedLines.back().rfind("statistics: 4 cycles, 4 completed, 0 failed;", 0), 0u)
        << printedLines.back();
}

TEST_F(OneUnitRun, HistoryHoldsEveryCycleTheRunPrintedAndIsNotStoredTwice)
{
    const ProgramResult first = runProgram(
        {kHostProgram, "--cycles", "3", "--interval", "0.1", "--json", "--history", store()});
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    const auto documents = textLines(first.out);
    // With --json the host prints only the documents, one text line each, so three cycles give
    // three lines.
    ASSERT_EQ(documents.size(), 3u) << first.out;

    const ProgramResult exported =
        runProgram({kHistoryProgram, store(), "export", "--data-id", "1", "--format", "jsonl"});
    ASSERT_EQ(exported.exitStatus, 0) << exported.err;
    const auto rows = textLines(exported.out);
    ASSERT_EQ(rows.size(), documents.size()) << exported.out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows export in stored order, so each row's document must match the document printed for
        // the same cycle.
        EXPECT_EQ(parseJson(rows[i])["document"], parseJson(documents[i])) << "row " << i;
    }

    // A second run starts from the stored record without storing it again.
    const ProgramResult second =
        runProgram({kHostProgram, "--cycles", "2", "--interval", "0.1", "--history", store()});
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    const ProgramResult units = runProgram({kHistoryProgram, store(), "units"});
    // The units listing shows data ID 1 with 5 records: 3 from the first run and 2 from the
    // second, none for the stored record the second run started from.
    EXPECT_NE(units.out.find("\n1\t5\t"), std::string::npos) << units.out;
}

// The newest stored record's completion time, as quorlax-history exports it.
static std::chrono::system_clock::time_point newestStored(const std::string& store)
{
    const ProgramResult exported =
        runProgram({kHistoryProgram, store, "export", "--data-id", "1", "--format", "jsonl"});
    const auto rows = textLines(exported.out);
    // On an empty export time is nullopt; the expectation then fails and the epoch is returned so
    // the caller can go on.
    const auto time = rows.empty() ? std::nullopt
                                   : parseTimeText(parseJson(rows.back())["time"].asString());
    EXPECT_TRUE(time.has_value()) << exported.out << exported.err;
    return time.value_or(std::chrono::system_clock::time_point{});
}

TEST_F(OneUnitRun, ARunWithHistoryShowsTheStoredValuesFirstUnderTheirStoredTime)
{
    const ProgramResult first = runProgram(
        {kHostProgram, "--cycles", "2", "--interval", "0.1", "--json", "--history", store()});
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    const auto printed = textLines(first.out);
    ASSERT_EQ(printed.size(), 2u) << first.out;
    const auto storedAt = newestStored(store());
    // Later, so the time of the start differs from the stored one.
    std::this_thread::sleep_for(1100ms);

    // A one-cycle run prints two lines: the stored record, marked restored and carrying the stored
    // time and the first run's last document, then the new cycle's document without that member.
    const ProgramResult json = runProgram(
        {kHostProgram, "--cycles", "1", "--interval", "0.1", "--json", "--history", store()});
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    const auto lines = textLines(json.out);
    ASSERT_EQ(lines.size(), 2u) << json.out;
    const Json::Value restored = parseJson(lines[0]);
    EXPECT_TRUE(restored["restored"].asBool()) << lines[0];
    EXPECT_EQ(restored["time"].asString(), isoTimeText(storedAt)) << lines[0];
    EXPECT_EQ(restored["document"], parseJson(printed.back()));
    EXPECT_FALSE(parseJson(lines[1]).isMember("restored")) << lines[1];

    // The JSON run stored its own cycle, so this newer time is the one the table run must
    // announce.
    const auto secondStoredAt = newestStored(store());
    std::this_thread::sleep_for(1100ms);
    const ProgramResult table =
        runProgram({kHostProgram, "--cycles", "1", "--interval", "0.1", "--history", store()});
    ASSERT_EQ(table.exitStatus, 0) << table.err;
    // Without --json the stored values are announced with their time before the first new cycle,
    // and the restored record is not reported as a cycle 0.
    const auto storedLine = table.out.find("stored values of " + isoTime(secondStoredAt) + "\n");
    EXPECT_NE(storedLine, std::string::npos) << table.out;
    EXPECT_LT(storedLine, table.out.find("cycle 1 completed at ")) << table.out;
    EXPECT_EQ(table.out.find("cycle 0 "), std::string::npos) << table.out;
}

TEST_F(OneUnitRun, HistoryThatCannotBeOpenedEndsTheStartWithStatus2)
{
    // The parent folder does not exist, so the store cannot be created there.
    const std::string unwritable = (directory_ / "no-such-folder" / "history.sqlite").string();
    const ProgramResult run = runProgram({kHostProgram, "--cycles", "1", "--history", unwritable});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_NE(run.err.find(unwritable), std::string::npos) << run.err;
    // No "polling" in the output means the run ended before polling began.
    EXPECT_EQ(run.out.find("polling"), std::string::npos) << "it polled: " << run.out;
}

TEST_F(OneUnitRun, StatisticsAsJsonCountTheUnitsCyclesAndRequests)
{
    const ProgramResult run =
        runProgram({kHostProgram, "--cycles", "3", "--interval", "0.05", "--stats-json"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    Json::Value statistics;
    // The statistics line may be on either stream, so both are searched; the last line with a
    // "lines" member is the one kept.
    for (const std::string& line : textLines(run.out + run.err)) {
        if (line.rfind("{", 0) == 0 && parseJson(line).isMember("lines")) {
            statistics = parseJson(line);
        }
    }
    ASSERT_TRUE(statistics.isObject()) << run.out << run.err;
    ASSERT_EQ(statistics["lines"].size(), 1u);
    const Json::Value& unit = statistics["lines"][0]["units"][0];
    EXPECT_EQ(unit["dataId"].asUInt(), 1u);
    EXPECT_EQ(unit["completedCycles"].asUInt64(), 3u);
    EXPECT_EQ(unit["failedCycles"].asUInt64(), 0u);
    // Every request of a completed cycle was answered.
    EXPECT_GT(unit["requests"].asUInt64(), 3u);
    EXPECT_EQ(unit["replies"].asUInt64(), unit["requests"].asUInt64());
}

TEST_F(OneUnitRun, StatisticsComeOnSigusr1AndTheRunGoesOn)
{
    // Without --cycles the host polls until signalled, so the test ends it with SIGTERM.
    BackgroundProgram host({kHostProgram, "--interval", "0.1"});
    const auto readUntil = [&host](const std::string& text) {
        // Each readLine waits up to 10 s; an empty result ends the search with false.
        for (std::string line = host.readLine(10s); !line.empty(); line = host.readLine(10s)) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(readUntil("cycle 2 completed"));
    host.sendSignal(SIGUSR1);
    // The one-unit run's site is named quorlax-host in the statistics header.
    ASSERT_TRUE(readUntil("statistics of site quorlax-host"));
    ASSERT_TRUE(readUntil("  unit 1 "));
    // It goes on polling.
    ASSERT_TRUE(readUntil("completed at"));
    host.sendSignal(SIGTERM);
    // SIGTERM ends the run normally, with exit status 0.
    EXPECT_EQ(host.wait(30s).exitStatus, 0);
}

TEST_F(OneUnitRun, StatisticsEveryFewSecondsFollowTheRun)
{
    // 12 cycles 0.1 s apart take over a second, so statistics every 0.3 s give several reports
    // while the run goes on.
    const ProgramResult run = runProgram({kHostProgram, "--interval", "0.1", "--cycles", "12",
                                          "--stats-every", "0.3", "--stats-json"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    std::vector<std::uint64_t> completed;
    for (const std::string& line : textLines(run.out + run.err)) {
        const Json::Value statistics = parseJson(line);
        if (statistics.isObject() && statistics.isMember("lines")) {
            completed.push_back(statistics["lines"][0]["units"][0]["completedCycles"].asUInt64());
        }
    }
    // Some while running (loosely: the run takes over a second), then the last at the end.
    ASSERT_GE(completed.size(), 3u) << run.out;
    // Completed cycles never go down from one report to the next, start below 12 and reach 12 in
    // the final report.
    EXPECT_TRUE(std::is_sorted(completed.begin(), completed.end()));
    EXPECT_LT(completed.front(), 12u);
    EXPECT_EQ(completed.back(), 12u);
}
