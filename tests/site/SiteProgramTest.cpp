// quorlax-host --site as an integrator runs it, with quorlax-sim as the
// units and quorlax-history reading the store back: separate processes,
// real Modbus bytes on pseudo-terminals and loopback TCP, real SQLite.

#include "ChildProcess.h"
#include "E2eSupport.h"
#include "SiteTestSupport.h"
#include "TargetCommand.h"
#include "site/TimeText.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One unit entry in site-file JSON, with kExampleConfig as its config path.
std::string unitJson(unsigned int dataId, int slave)
{
    return "{\"dataId\": " + std::to_string(dataId) + ", \"slave\": " + std::to_string(slave) +
           ", \"config\": \"" + kExampleConfig + "\"}";
}

// Data IDs run on from firstId in the order of the slaves: slaves {5, 6} with firstId 5 give units
// 5 and 6 on slaves 5 and 6.
std::string serialLineJson(const std::string& name, const std::string& device,
                           const std::vector<int>& slaves, unsigned int firstId = 1,
                           int timeoutMs = 150)
{
    std::string units;
    for (std::size_t i = 0; i < slaves.size(); ++i) {
        units += (i > 0 ? ", " : "") + unitJson(firstId + static_cast<unsigned>(i), slaves[i]);
    }
    // The device is the path the simulator printed, such as its pseudo-terminal.
    return "{\"name\": \"" + name + "\", \"serial\": {\"device\": \"" + device +
           "\"}, \"timeoutMs\": " + std::to_string(timeoutMs) + ", \"units\": [" + units +
           "]}";
}

// Where a test compares the controller's time-outs with the faults the
// simulator injected, a reply merely late on a busy machine must not pass
// for a lost one: the line waits long.
constexpr int kPatientTimeoutMs = 400;

// A TCP line with one unit on slave 1 and a 100 ms time-out.
std::string tcpLineJson(const std::string& name, int port, unsigned int dataId)
{
    return "{\"name\": \"" + name + "\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
           std::to_string(port) + "}, \"timeoutMs\": 100, \"units\": [" + unitJson(dataId, 1) +
           "]}";
}

// The command that runs `program` (through the emulator of a cross build)
// with `folder` as its working directory.
std::vector<std::string> inFolder(const fs::path& folder, const std::vector<std::string>& program)
{
    // The shell gets the folder as $0 and the program's words as "$@"; cd then exec, so the
    // program replaces the shell and signals sent to the child reach it directly. The quotes keep
    // paths with spaces whole.
    std::vector<std::string> command{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
                                     folder.string()};
    for (const std::string& word : targetCommand(program)) {
        command.push_back(word);
    }
    return command;
}

class SiteProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Named by process ID and test, like the other site fixtures, so concurrent runs keep
        // apart.
        directory_ = fs::temp_directory_path() /
                     ("quorlax-site-program-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Cleared first, so nothing left under the same name by an earlier process carries a store
        // or site file over.
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    // Writes a site file from line entries joined by commas; the name lets one test keep two site
    // files side by side.
    std::string siteFile(const std::vector<std::string>& lineJsons, double interval = 0.2,
                         const std::string& name = "site.json")
    {
        std::string body;
        for (std::size_t i = 0; i < lineJsons.size(); ++i) {
            body += (i > 0 ? ",\n" : "") + lineJsons[i];
        }
        const fs::path path = directory_ / name;
        std::ofstream(path) << "{\"site\": \"test\", \"interval\": " << interval
                            << ", \"lines\": [\n" << body << "]}\n";
        return path.string();
    }
    // The tests read this path after runs that give no --history, so they expect the controller's
    // store to land here, next to the site file.
    std::string store() const { return (directory_ / "history.sqlite").string(); }

    fs::path directory_;
};

// A simulator in the background; its first line says where it serves.
struct Sim {
    // The simulator program is put in front of the arguments inside the initializer, so the member
    // is built from the whole command; the body then blocks until the first line comes, a
    // pseudo-terminal path or host:port, which is empty when nothing was printed.
    explicit Sim(std::vector<std::string> arguments)
        : program([&] {
              arguments.insert(arguments.begin(), kSimProgram);
              return arguments;
          }())
    {
        where = program.readLine();
    }
    BackgroundProgram program;
    std::string where;
};

// The unit counts of a --stats-json line, by data ID.
std::map<unsigned int, Json::Value> unitStatistics(const std::string& statsLine)
{
    // All lines are flattened into one map; a later unit with the same data ID would overwrite an
    // earlier one.
    std::map<unsigned int, Json::Value> units;
    const Json::Value stats = parseJson(statsLine);
    for (const Json::Value& line : stats["lines"]) {
        for (const Json::Value& unit : line["units"]) {
            units[unit["dataId"].asUInt()] = unit;
        }
    }
    return units;
}

// Keeps the last line of either form, starting with {"lines" or with "lines":[ further on; after
// SIGTERM that is the closing statistics. With none, the result is empty.
std::string lastStatisticsLine(const std::string& text)
{
    std::string found;
    for (const std::string& line : textLines(text)) {
        if (line.rfind("{\"lines\"", 0) == 0 || line.find("\"lines\":[") != std::string::npos) {
            found = line;
        }
    }
    return found;
}

// Runs a site for `time`, ends it with SIGTERM and gives what it printed.
ProgramResult runSiteFor(const std::string& site, std::chrono::milliseconds time,
                         std::vector<std::string> extra = {})
{
    // --stats-json is always given so lastStatisticsLine has something to find in the output.
    std::vector<std::string> arguments{kHostProgram, "--site", site, "--stats-json"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    BackgroundProgram host(arguments);
    // A fixed wait: the output is only collected by wait(), after the stop.
    std::this_thread::sleep_for(time);
    host.sendSignal(SIGTERM);
    return host.wait(30s);
}

// Reads the program's standard output, line by line, as it comes.
class Transcript {
public:
    // Holds a reference: the BackgroundProgram must live as long as the Transcript.
    explicit Transcript(BackgroundProgram& program) : program_(program) {}

    // Reads until a line from the `from`th on contains `text` (by default
    // one not yet read); false when none did within `limit`.
    bool readUntil(const std::string& text, std::size_t from = kNotYetRead,
                   std::chrono::seconds limit = 20s)
    {
        // Lines already read are searched first from `from`; with kNotYetRead the loop does not
        // run, so only lines still to come can match. readUntil(text, 0) also accepts a match read
        // earlier.
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].find(text) != std::string::npos) {
                return true;
            }
        }
        const auto until = std::chrono::steady_clock::now() + limit;
        // Each read waits at most a second; an empty result is a time-out and is not kept, so the
        // limit is checked at least every second.
        while (std::chrono::steady_clock::now() < until) {
            const std::string line = program_.readLine(1s);
            if (!line.empty()) {
                lines_.push_back(line);
                if (line.find(text) != std::string::npos) {
                    return true;
                }
            }
        }
        // Lines read while waiting stay kept, for later searches and for text().
        return false;
    }
    // The largest size_t, so no index reaches it.
    static constexpr std::size_t kNotYetRead = static_cast<std::size_t>(-1);
    // The index the next line read will get, to pass as `from` later.
    std::size_t mark() const { return lines_.size(); }
    // The cycle numbers a unit printed since `from` ("unit 2 cycle 7 completed ...").
    std::vector<long> cycles(unsigned int dataId, std::size_t from = 0) const
    {
        // stol stops at the space after the number, so "unit 2 cycle 7 completed" gives 7; the
        // space after the data ID keeps unit 2's prefix from matching unit 21's lines.
        const std::string prefix = "unit " + std::to_string(dataId) + " cycle ";
        std::vector<long> numbers;
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].rfind(prefix, 0) == 0) {
                numbers.push_back(std::stol(lines_[i].substr(prefix.size())));
            }
        }
        return numbers;
    }
    std::string text(std::size_t from = 0) const
    {
        std::string all;
        for (std::size_t i = from; i < lines_.size(); ++i) {
            all += lines_[i] + "\n";
        }
        return all;
    }

private:
    // The program read from, and every line read so far in order.
    BackgroundProgram& program_;
    std::vector<std::string> lines_;
};

}  // namespace

TEST_F(SiteProgramTest, DeadUnitCostsOthersNothingBacksOffAndIsAnnouncedBack)
{
    // One pseudo-terminal simulator answering as slaves 1, 2 and 3.
    Sim bus({"--pty", "--scenario", "static", "--slave", "1,2,3"});
    ASSERT_FALSE(bus.where.empty());
    const int port = unusedPort();
    // Two site files in one folder: the three units alone, and the same three plus a TCP gateway
    // on a port where nothing listens.
    const std::string threeUnits = siteFile({serialLineJson("bus", bus.where, {1, 2, 3})}, 0.2,
                                            "three.json");
    const std::string withDead = siteFile(
        {serialLineJson("bus", bus.where, {1, 2, 3}), tcpLineJson("gateway", port, 4)}, 0.2);

    // A baseline run of 3 s on a store of its own, so the two runs do not share rows.
    const ProgramResult alone = runSiteFor(threeUnits, 3s, {"--history", store() + ".alone"});
    ASSERT_EQ(alone.exitStatus, 0) << alone.err;
    const auto aloneCounts = unitStatistics(lastStatisticsLine(alone.out));

    // With the fourth unit's gateway absent: the three keep their pace.
    BackgroundProgram host({kHostProgram, "--site", withDead, "--stats-json", "--history", store()});
    // readLine gives an empty string on a time-out, which adds only a blank line to what is
    // searched.
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (seen.find("unit 4: disconnected") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        seen += host.readLine(1s) + "\n";
    }
    ASSERT_NE(seen.find("unit 4: disconnected"), std::string::npos) << seen;
    // Several seconds with the gateway absent, so the back-off has grown before it comes back.
    std::this_thread::sleep_for(3s);
    // Its simulator starts: it is announced back within one back-off period
    // (at most a few seconds by now; the cap is 60 s).
    Sim gateway({"--tcp", "127.0.0.1:" + std::to_string(port), "--scenario", "static"});
    // Sim's constructor returns once the simulator has printed where it serves, so the time counts
    // from when the port answers.
    const auto started = std::chrono::steady_clock::now();
    while (seen.find("unit 4: connected again") == std::string::npos &&
           std::chrono::steady_clock::now() < started + 30s) {
        seen += host.readLine(1s) + "\n";
    }
    const auto reconnectedAfter = std::chrono::steady_clock::now() - started;
    ASSERT_NE(seen.find("unit 4: connected again"), std::string::npos) << seen;
    EXPECT_LT(reconnectedAfter, 15s);
    host.sendSignal(SIGTERM);
    const ProgramResult result = host.wait(30s);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto counts = unitStatistics(lastStatisticsLine(result.out));

    for (unsigned int unit : {1u, 2u, 3u}) {
        // Per second of running, loosely: the run with the dead unit lasted longer.
        const double aloneRate = aloneCounts.at(unit)["completedCycles"].asDouble() / 3.0;
        EXPECT_GT(aloneRate, 0) << "unit " << unit;
        EXPECT_EQ(counts.at(unit)["failedCycles"].asInt(), 0) << "unit " << unit;
        // A median under three times the baseline's plus 0.05 s: a baseline of 0.2 s allows up to
        // 0.65 s.
        EXPECT_LT(counts.at(unit)["cycleMedianSeconds"].asDouble(),
                  aloneCounts.at(unit)["cycleMedianSeconds"].asDouble() * 3 + 0.05)
            << "unit " << unit;
    }
    // Backing off: far fewer attempts than one per interval while it was away.
    const Json::Value& dead = counts.at(4);
    // Gone for many intervals, the unit is announced as disconnected once.
    EXPECT_EQ(dead["disconnections"].asInt(), 1);
    EXPECT_GE(dead["failedCycles"].asInt(), 3);
    // Without backing off, at 0.2 s per cycle the 3 s wait alone would give 15 attempts; fewer
    // than 15 failures means the tries were spaced out.
    EXPECT_LT(dead["failedCycles"].asInt(), 15);
    // At least one cycle completed after it came back.
    EXPECT_GE(dead["completedCycles"].asInt(), 1);
}

// A stop ends a site promptly, also while a line waits out a long time-out
// for a unit that answers late: every line's wait watches the stop.
TEST_F(SiteProgramTest, AStopEndsTheSitePromptlyDuringALongTimeOut)
{
    // The simulator delays its replies by two minutes and the line waits up to one, so a reply is
    // being waited for whenever the stop comes.
    Sim late({"--pty", "--scenario", "static", "--delay-ms", "120000"});
    const std::string site = siteFile({serialLineJson("late", late.where, {1}, 1, 60000)}, 0.2);
    const auto started = std::chrono::steady_clock::now();
    // The measured time includes the 1.5 s run and the wait for the program to end.
    const ProgramResult run = runSiteFor(site, 1500ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // Far from the minute the time-out would take.
    EXPECT_LT(took, 20s) << run.err;
    // The interrupted wait is not reported as a failure.
    EXPECT_EQ(run.err.find("failed"), std::string::npos) << run.err;
}

TEST_F(SiteProgramTest, KilledMidRunLosesNoCompletedCycleAndRestartsWithStoredValues)
{
    Sim bus({"--pty", "--scenario", "demo", "--step-ms", "100", "--slave", "1,2"});
    const std::string site = siteFile({serialLineJson("bus", bus.where, {1, 2})}, 0.1);
    std::vector<std::string> printed;
    {
        // With --json each completion is one JSON line, carrying dataId, document, time and
        // restored.
        BackgroundProgram host({kHostProgram, "--site", site, "--json"});
        while (printed.size() < 12) {
            const std::string line = host.readLine(10s);
            ASSERT_FALSE(line.empty()) << "no completion printed";
            printed.push_back(line);
        }
        // SIGKILL gives the program no chance to flush output or close the store.
        host.sendSignal(SIGKILL);
        const ProgramResult rest = host.wait(10s);
        for (const std::string& line : textLines(rest.out)) {
            // A line cut short by the kill was never printed whole.
            if (!line.empty() && line.back() == '}' && parseJson(line).isObject()) {
                printed.push_back(line);
            }
        }
    }
    // Every printed completion is in the store.
    std::map<unsigned int, std::string> lastPrinted;
    // Each printed line must appear byte for byte among the lines exported as jsonl, so the export
    // writes the same text as --json.
    for (unsigned int unit : {1u, 2u}) {
        const ProgramResult exported = runProgram(
            {kHistoryProgram, store(), "export", "--data-id", std::to_string(unit), "--format", "jsonl"});
        ASSERT_EQ(exported.exitStatus, 0) << exported.err;
        const auto storedLines = textLines(exported.out);
        const std::set<std::string> stored(storedLines.begin(), storedLines.end());
        for (const std::string& line : printed) {
            if (parseJson(line)["dataId"].asUInt() == unit) {
                EXPECT_EQ(stored.count(line), 1u) << "not stored: " << line;
                // Lines are in the order read, so the last kept for a unit is its newest.
                lastPrinted[unit] = line;
            }
        }
    }

    // Restarted with the line gone quiet: what it shows first is the store's.
    bus.program.sendSignal(SIGSTOP);
    // With the simulator stopped nothing can answer, so the first two lines are restored ones, one
    // per unit.
    BackgroundProgram restarted({kHostProgram, "--site", site, "--json"});
    std::map<unsigned int, Json::Value> first;
    for (int i = 0; i < 2; ++i) {
        const Json::Value line = parseJson(restarted.readLine(10s));
        ASSERT_TRUE(line["restored"].asBool()) << line.toStyledString();
        first[line["dataId"].asUInt()] = line;
    }
    restarted.sendSignal(SIGTERM);
    // A stopped process leaves signals other than SIGKILL pending, so the simulator is continued
    // to be able to act on its later stop.
    bus.program.sendSignal(SIGCONT);
    EXPECT_EQ(restarted.wait(30s).exitStatus, 0);
    for (unsigned int unit : {1u, 2u}) {
        const Json::Value before = parseJson(lastPrinted[unit]);
        // Document and time equal the last printed ones: the store's values, with the stored time.
        EXPECT_EQ(first[unit]["document"], before["document"]) << "unit " << unit;
        EXPECT_EQ(first[unit]["time"], before["time"]) << "unit " << unit;
    }
}

TEST_F(SiteProgramTest, ExportEqualsTheJsonOutputRowForRow)
{
    // Slaves 5 and 6 with firstId 5, so the data IDs equal the slave numbers.
    Sim bus({"--pty", "--scenario", "demo", "--step-ms", "100", "--slave", "5,6"});
    const std::string site = siteFile({serialLineJson("bus", bus.where, {5, 6}, 5)}, 0.1);
    const ProgramResult run = runSiteFor(site, 2500ms, {"--json"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    std::map<unsigned int, std::vector<std::string>> live;
    for (const std::string& line : textLines(run.out)) {
        live[parseJson(line)["dataId"].asUInt()].push_back(line);
    }
    // Exactly two data IDs among the printed lines.
    ASSERT_EQ(live.size(), 2u) << run.out;
    for (const auto& entry : live) {
        // At least three rows per unit, so their order is compared on more than one.
        ASSERT_GE(entry.second.size(), 3u);
        const ProgramResult exported =
            runProgram({kHistoryProgram, store(), "export", "--data-id", std::to_string(entry.first)});
        ASSERT_EQ(exported.exitStatus, 0) << exported.err;
        // The default export format gives the same lines as --json, in the same order.
        EXPECT_EQ(textLines(exported.out), entry.second) << "unit " << entry.first;

        // The CSV has the same rows, under a header of signal names.
        const ProgramResult csv = runProgram({kHistoryProgram, store(), "export", "--data-id",
                                              std::to_string(entry.first), "--format", "csv"});
        const auto rows = textLines(csv.out);
        // The CSV has one header row and then one row per completion.
        ASSERT_EQ(rows.size(), entry.second.size() + 1);
        EXPECT_EQ(rows[0].rfind("dataId,time,", 0), 0u);
        // The header holds a signal name from the example configuration.
        EXPECT_NE(rows[0].find("回风温度"), std::string::npos);
        // The first data row carries the first completion's time text.
        EXPECT_NE(rows[1].find(parseJson(entry.second[0])["time"].asString()), std::string::npos);
    }
    const ProgramResult units = runProgram({kHistoryProgram, store(), "units"});
    // The leading newline makes data ID 5 a whole field after a header line, not the end of
    // another ID such as 15; the count must equal the completions printed.
    EXPECT_NE(units.out.find("\n5\t" + std::to_string(live[5].size()) + "\t"), std::string::npos)
        << units.out;
}

TEST_F(SiteProgramTest, SoakWithFaultsCountsEveryInjectedFault)
{
    // Every 37th request is dropped and every other is answered 10 ms late.
    Sim bus({"--pty", "--scenario", "static", "--slave", "1,2", "--drop-every", "37",
             "--delay-ms", "10"});
    const std::string site =
        siteFile({serialLineJson("bus", bus.where, {1, 2}, 1, kPatientTimeoutMs)}, 0.05);
    const ProgramResult run = runSiteFor(site, 8s);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The simulator prints its totals on standard error when it ends; wait() collects them.
    bus.program.sendSignal(SIGTERM);
    const ProgramResult sim = bus.program.wait(10s);
    const auto counts = unitStatistics(lastStatisticsLine(run.out));

    long timeouts = 0;
    long requests = 0;
    for (unsigned int unit : {1u, 2u}) {
        const Json::Value& c = counts.at(unit);
        EXPECT_GT(c["completedCycles"].asInt(), 3) << "unit " << unit << " kept being polled";
        // No completed cycle was lost on the way to the store.
        EXPECT_EQ(c["historyWritten"].asInt(), c["completedCycles"].asInt());
        timeouts += c["timeouts"].asInt();
        requests += c["requests"].asInt();
    }
    // Every request the simulator did not drop it delayed.
    const std::string expected = "dropped " + std::to_string(timeouts) + ", delayed " +
                                 std::to_string(requests - timeouts) + ",";
    EXPECT_NE(sim.err.find(expected), std::string::npos)
        << "controller: " << timeouts << " timeouts of " << requests << "; " << sim.err;
    const ProgramResult units = runProgram({kHistoryProgram, store(), "units"});
    for (unsigned int unit : {1u, 2u}) {
        // The store's row count per unit equals its completed cycles.
        EXPECT_NE(units.out.find("\n" + std::to_string(unit) + "\t" +
                                 std::to_string(counts.at(unit)["completedCycles"].asInt()) + "\t"),
                  std::string::npos)
            << units.out;
    }
}

TEST_F(SiteProgramTest, SoakWithRandomFaultsCountsEachKindAndStoresEveryCycle)
{
    // Seeded, so a failure can be run again as it was.
    Sim bus({"--pty", "--scenario", "static", "--slave", "1,2,3", "--drop-rate", "0.03",
             "--corrupt-rate", "0.03", "--delay-ms", "15", "--delay-rate", "0.2",
             "--fault-seed", "11"});
    const std::string site =
        siteFile({serialLineJson("bus", bus.where, {1, 2, 3}, 1, kPatientTimeoutMs)}, 0.02);
    BackgroundProgram host({kHostProgram, "--site", site, "--stats-json"});
    Transcript out(host);
    // Bounded in cycles and in time.
    for (unsigned int unit : {1u, 2u, 3u}) {
        // The space after 12 makes it the exact cycle, not 120; the limit is 60 s.
        EXPECT_TRUE(out.readUntil("unit " + std::to_string(unit) + " cycle 12 ", 0, 60s))
            << "unit " << unit << " stopped being polled";
    }
    host.sendSignal(SIGTERM);
    const ProgramResult run = host.wait(30s);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    bus.program.sendSignal(SIGTERM);
    const ProgramResult sim = bus.program.wait(10s);
    const auto counts = unitStatistics(lastStatisticsLine(run.out));
    // The statistics cover exactly the three units.
    ASSERT_EQ(counts.size(), 3u) << run.out;

    long requests = 0, timeouts = 0, malformed = 0;
    const ProgramResult units = runProgram({kHistoryProgram, store(), "units"});
    for (unsigned int unit : {1u, 2u, 3u}) {
        const Json::Value& c = counts.at(unit);
        requests += c["requests"].asInt();
        timeouts += c["timeouts"].asInt();
        malformed += c["malformed"].asInt();
        // Drops and corruptions count as time-outs and malformed replies; the link itself stays
        // sound.
        EXPECT_EQ(c["linkErrors"].asInt(), 0) << "unit " << unit;
        // Every completed cycle is in the history.
        EXPECT_EQ(c["historyWritten"].asInt(), c["completedCycles"].asInt()) << "unit " << unit;
        EXPECT_NE(units.out.find("\n" + std::to_string(unit) + "\t" +
                                 std::to_string(c["completedCycles"].asInt()) + "\t"),
                  std::string::npos)
            << units.out;
    }
    // Each fault the simulator injected, the controller counted as what it is.
    const std::string expected = "dropped " + std::to_string(timeouts) + ", delayed ";
    EXPECT_NE(sim.err.find(expected), std::string::npos) << "timeouts " << timeouts << "; " << sim.err;
    EXPECT_NE(sim.err.find(", corrupted " + std::to_string(malformed) + ", "), std::string::npos)
        << "malformed " << malformed << "; " << sim.err;
    EXPECT_NE(sim.err.find("; " + std::to_string(requests) + " requests"), std::string::npos)
        << "requests " << requests << "; " << sim.err;
    // At least one of each kind occurred, so the matches above are not of zeros.
    EXPECT_GT(timeouts, 0) << sim.err;
    EXPECT_GT(malformed, 0) << sim.err;
}

TEST_F(SiteProgramTest, SerialAdapterUnpluggedAndPluggedBackIsOpenedAgain)
{
    // The adapter's stable name, as udev gives one, points at whatever pseudo-terminal
    // stands for the adapter now; unplugged, the name and the terminal are gone.
    const fs::path adapter = directory_ / "ttyUSB0";
    // Each plug-in starts a new simulator with its own pseudo-terminal and makes the stable name
    // point at it; create_symlink throws if the name already exists, so it must be removed before
    // plugging in again.
    auto plugIn = [&adapter] {
        auto sim = std::make_unique<Sim>(std::vector<std::string>{"--pty", "--scenario", "static"});
        fs::create_symlink(sim->where, adapter);
        return sim;
    };
    auto bus = plugIn();
    // The site names the stable link, never the terminal's own path.
    const std::string site = siteFile({serialLineJson("bus", adapter.string(), {1})}, 0.1);
    BackgroundProgram host({kHostProgram, "--site", site, "--stats-json"});
    Transcript out(host);
    ASSERT_TRUE(out.readUntil("unit 1 cycle 3 ", 0)) << out.text();

    // The simulator is ended and waited for, then destroyed, so its terminal is gone before the
    // link goes.
    bus->program.sendSignal(SIGTERM);
    bus->program.wait(10s);
    bus.reset();
    fs::remove(adapter);
    ASSERT_TRUE(out.readUntil("unit 1: disconnected")) << out.text();
    // Marked once the disconnection is printed, so "connected again" must come after it.
    const std::size_t unplugged = out.mark();

    bus = plugIn();
    ASSERT_TRUE(out.readUntil("unit 1: connected again", unplugged, 30s)) << out.text(unplugged);
    const std::size_t back = out.mark();
    // The last cycle printed so far; reaching two more after the reconnection shows polling went
    // on with the numbering continued.
    const long last = out.cycles(1).back();
    ASSERT_TRUE(out.readUntil("unit 1 cycle " + std::to_string(last + 2) + " ", back))
        << out.text(back);

    host.sendSignal(SIGTERM);
    const ProgramResult end = host.wait(30s);
    ASSERT_EQ(end.exitStatus, 0) << end.err;
    const Json::Value unit = unitStatistics(lastStatisticsLine(end.out)).at(1);
    // One disconnection for the whole unplugging.
    EXPECT_EQ(unit["disconnections"].asInt(), 1);
    EXPECT_GT(unit["linkErrors"].asInt(), 0) << "the lost adapter is a link error";
}

TEST_F(SiteProgramTest, RetriesOfALineRecoverDroppedRepliesAndAreCounted)
{
    // Two lines losing every 20th reply (more than a cycle's requests apart):
    // one sends again, one does not.
    constexpr int kDropEvery = 20;
    // Two separate simulators, each dropping every 20th request it gets.
    Sim patient({"--pty", "--scenario", "static", "--drop-every", std::to_string(kDropEvery)});
    Sim plain({"--pty", "--scenario", "static", "--drop-every", std::to_string(kDropEvery)});
    // Like serialLineJson with one unit on slave 1, plus a retries field and the patient time-out.
    const auto line = [](const std::string& name, const std::string& device,
                         unsigned int dataId, int retries) {
        return "{\"name\": \"" + name + "\", \"serial\": {\"device\": \"" + device +
               "\"}, \"timeoutMs\": " + std::to_string(kPatientTimeoutMs) +
               ", \"retries\": " + std::to_string(retries) +
               ", \"units\": [" + unitJson(dataId, 1) + "]}";
    };
    const std::string site =
        siteFile({line("patient", patient.where, 1, 2), line("plain", plain.where, 2, 0)}, 0.05);
    BackgroundProgram host({kHostProgram, "--site", site, "--stats-json"});
    Transcript out(host);
    for (unsigned int unit : {1u, 2u}) {
        // Eight cycles per unit, with a minute's limit.
        EXPECT_TRUE(out.readUntil("unit " + std::to_string(unit) + " cycle 8 ", 0, 60s))
            << out.text();
    }
    host.sendSignal(SIGTERM);
    const ProgramResult run = host.wait(30s);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto counts = unitStatistics(lastStatisticsLine(run.out));
    std::map<unsigned int, std::string> simulated;
    // Each simulator is ended and its totals kept under the data ID it served.
    for (auto* sim : {&patient, &plain}) {
        sim->program.sendSignal(SIGTERM);
        simulated[sim == &patient ? 1 : 2] = sim->program.wait(10s).err;
    }

    for (unsigned int unit : {1u, 2u}) {
        const Json::Value& c = counts.at(unit);
        // Every send is counted, the ones sent again too: as the unit saw them.
        EXPECT_NE(simulated[unit].find("dropped " + std::to_string(c["timeouts"].asInt()) + ","),
                  std::string::npos)
            << "unit " << unit << ": " << c["timeouts"].asInt() << "; " << simulated[unit];
        EXPECT_NE(simulated[unit].find("; " + std::to_string(c["requests"].asInt()) + " requests"),
                  std::string::npos)
            << "unit " << unit << ": " << c["requests"].asInt() << "; " << simulated[unit];
        EXPECT_GT(c["timeouts"].asInt(), 0) << "unit " << unit;
    }
    // The stop sends nothing new and fails no cycle: when the line's last
    // request was one whose reply was lost (the 20th, 40th, ...), the stop
    // may have come while its reply was waited for, and it was not sent
    // again, nor was its cycle a failed one.
    const auto lastLost = [&counts](unsigned int unit) {
        // 1 when the request count is a multiple of 20: 160 requests end on a dropped one, 163 do
        // not.
        return counts.at(unit)["requests"].asInt() % kDropEvery == 0 ? 1 : 0;
    };
    // Sent again, each lost reply came the second time: no cycle failed.
    EXPECT_EQ(counts.at(1)["retries"].asInt(), counts.at(1)["timeouts"].asInt() - lastLost(1));
    EXPECT_EQ(counts.at(1)["failedCycles"].asInt(), 0);
    // Not sent again, each lost reply failed its cycle (the last one unless
    // the stop cut that cycle short).
    EXPECT_EQ(counts.at(2)["retries"].asInt(), 0);
    // Between time-outs less the last lost one and the time-outs themselves.
    EXPECT_LE(counts.at(2)["failedCycles"].asInt(), counts.at(2)["timeouts"].asInt());
    EXPECT_GE(counts.at(2)["failedCycles"].asInt(),
              counts.at(2)["timeouts"].asInt() - lastLost(2));
}

TEST_F(SiteProgramTest, FullDiskIsReportedOnceAndPollingGoesOn)
{
    Sim bus({"--pty", "--scenario", "static", "--slave", "1,2"});
    const std::string site = siteFile({serialLineJson("bus", bus.where, {1, 2})}, 0.05);
    // The shell limits the file size, then becomes the host (under the
    // target's emulator on a cross build).
    std::vector<std::string> command = {"/bin/sh", "-c", "ulimit -f 64; exec \"$@\"", "sh"};
    for (const std::string& word : targetCommand({kHostProgram, "--site", site, "--stats-json"})) {
        command.push_back(word);
    }
    BackgroundProgram host(command);
    // Four seconds at 0.05 s per cycle, enough cycles past the limit.
    std::this_thread::sleep_for(4s);
    host.sendSignal(SIGTERM);
    const ProgramResult run = host.wait(30s);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto counts = unitStatistics(lastStatisticsLine(run.out));
    for (unsigned int unit : {1u, 2u}) {
        const Json::Value& c = counts.at(unit);
        EXPECT_GT(c["historyFailed"].asInt(), 0) << "unit " << unit;
        // Each completed cycle counts once, as written or as failed.
        EXPECT_EQ(c["historyWritten"].asInt() + c["historyFailed"].asInt(),
                  c["completedCycles"].asInt());
        // At least four more completed cycles than written ones, so polling went on after the
        // writes began failing.
        EXPECT_GT(c["completedCycles"].asInt(), c["historyWritten"].asInt() + 3);
        const std::string report = "unit " + std::to_string(unit) + ": cannot write history";
        const auto at = run.err.find(report);
        ASSERT_NE(at, std::string::npos) << run.err;
        // Searching again from just past the first report finds none: it is printed once per unit.
        EXPECT_EQ(run.err.find(report, at + 1), std::string::npos) << "reported more than once";
    }
}

// A second controller started on the same store is refused with who holds
// it, and the first goes on; once the first has ended, the store is free.
TEST_F(SiteProgramTest, ASecondControllerOnTheSameStoreIsRefused)
{
    Sim bus({"--pty", "--scenario", "static", "--slave", "1"});
    const std::string site = siteFile({serialLineJson("bus", bus.where, {1})}, 0.2);
    // Statistics every 0.5 s, so the first controller prints regularly and its next line can be
    // awaited.
    BackgroundProgram first({kHostProgram, "--site", site, "--stats-json", "--stats-every", "0.5"});
    ASSERT_FALSE(first.readLine(30s).empty()) << "the first controller runs";

    // The same site file, and with it the same store; the second start ends with status 2.
    const ProgramResult second = runProgram({kHostProgram, "--site", site}, 30s);
    EXPECT_EQ(second.exitStatus, 2) << second.err;
    // The message names the store and the first controller's process ID.
    EXPECT_NE(second.err.find("history store " + store() +
                              " is in use by another controller (process " +
                              std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.err;
    EXPECT_FALSE(first.readLine(10s).empty()) << "the first goes on";
    first.sendSignal(SIGTERM);
    const ProgramResult firstEnd = first.wait(30s);
    EXPECT_EQ(firstEnd.exitStatus, 0) << firstEnd.err;

    // Once the first has ended, a run on the same store starts and ends normally.
    EXPECT_EQ(runSiteFor(site, 1s).exitStatus, 0);
}

// Out of file descriptors (a low limit), the store's message says so
// instead of blaming the directory. Which open meets the limit first
// depends on the descriptors the program inherits: a range of limits is
// tried, and each refusal that names the store is checked. Above some
// limit the site runs its cycle and ends: the store is opened once for the
// site, not once per line.
TEST_F(SiteProgramTest, RunningOutOfDescriptorsIsSaidAsSuch)
{
#ifdef QUORLAX_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizer needs descriptors of its own and stops the program first";
#endif
    std::vector<std::string> lines;
    // Forty lines, one unit each, on ports where nothing listens; each line needs descriptors of
    // its own.
    const std::vector<int> ports = unusedPorts(40);
    for (unsigned int dataId = 1; dataId <= 40; ++dataId) {
        lines.push_back(tcpLineJson("line " + std::to_string(dataId), ports[dataId - 1], dataId));
    }
    const std::string site = siteFile(lines, 1.0);
    int storeRefusals = 0;
    // Descriptor limits from 6 to 48; --cycles 1 makes each run end after one cycle.
    for (int limit = 6; limit <= 48; ++limit) {
        std::vector<std::string> command = {
            "/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + "; exec \"$@\"", "sh"};
        for (const std::string& word : targetCommand({kHostProgram, "--site", site, "--cycles", "1"})) {
            command.push_back(word);
        }
        const ProgramResult run = runProgram(command, 30s);
        // A run either is refused at start (2) or runs its cycle (0).
        EXPECT_TRUE(run.exitStatus == 2 || run.exitStatus == 0)
            << "limit " << limit << ": " << run.exitStatus << " " << run.err;
        // Runs whose error does not name the store met the limit somewhere else and are not
        // checked.
        if (run.err.find("quorlax-host: history store " + store()) == std::string::npos) {
            continue;
        }
        ++storeRefusals;
        // The message gives the cause with the system's text for it.
        EXPECT_NE(run.err.find("no file descriptor left (Too many open files)"),
                  std::string::npos)
            << "limit " << limit << ": " << run.err;
        // The refusal does not word it as a matter of a writable directory.
        EXPECT_EQ(run.err.find("writable"), std::string::npos) << run.err;
    }
    // At least one limit met the store first.
    EXPECT_GT(storeRefusals, 0);
}

// Another program holds the store locked for a while: polling keeps its
// pace (the records wait on a thread of their own), and once the lock is
// gone every completed cycle is in the store.
TEST_F(SiteProgramTest, AStoreLockedByAnotherProgramDoesNotHoldUpPolling)
{
    Sim bus({"--pty", "--scenario", "static", "--slave", "1"});
    const std::string site = siteFile({serialLineJson("bus", bus.where, {1})}, 0.1);
    BackgroundProgram host({kHostProgram, "--site", site, "--stats-json"});
    // The first line shows the controller runs before the lock is taken.
    ASSERT_FALSE(host.readLine(30s).empty());
    std::string lockedFrom;
    std::string lockedTo;
    {
        // Holds the lock for 6 s, then ends.
        BackgroundProgram locker({"/bin/sh", "-c",
                                  "(echo '.timeout 10000'; echo 'BEGIN EXCLUSIVE;'; sleep 6; "
                                  "echo 'COMMIT;') | sqlite3 " +
                                      store()});
        // Taken once the locker has started: the window from 1 s to 5 s lies inside the 6 s lock,
        // a second off either end.
        const auto now = std::chrono::system_clock::now();
        lockedFrom = isoTimeText(now + 1s);
        lockedTo = isoTimeText(now + 5s);
        // Ending with status 0 means the lock was taken and committed.
        EXPECT_EQ(locker.wait(30s).exitStatus, 0);
    }
    // A second more, so records held back by the lock reach the store before the stop.
    std::this_thread::sleep_for(1s);
    host.sendSignal(SIGTERM);
    const ProgramResult end = host.wait(30s);
    ASSERT_EQ(end.exitStatus, 0) << end.err;
    // The cycles that completed while the store was locked, by their stored
    // times: cycles of 0.1 s, about 30 in those 4 s; one or none when each
    // record waits for the lock on the line.
    const ProgramResult locked = runProgram({kHistoryProgram, store(), "export", "--data-id", "1",
                                             "--from", lockedFrom, "--to", lockedTo});
    ASSERT_EQ(locked.exitStatus, 0) << locked.err;
    EXPECT_GE(textLines(locked.out).size(), 8u) << "cycles while the store was locked";
    // Every completed cycle is in the store, none counted as lost.
    const Json::Value counts = unitStatistics(lastStatisticsLine(end.out)).at(1);
    const ProgramResult units = runProgram({kHistoryProgram, store(), "units"});
    // The store's row count for unit 1 equals its completed cycles.
    EXPECT_NE(units.out.find("\n1\t" + std::to_string(counts["completedCycles"].asInt()) + "\t"),
              std::string::npos)
        << units.out << counts.toStyledString();
    // The lock delayed records without any being counted as lost.
    EXPECT_EQ(counts["historyFailed"].asInt(), 0) << end.err;
}

TEST_F(SiteProgramTest, HangUpReadsTheSiteFileAgainAndARefusedFileChangesNothing)
{
    Sim bus({"--pty", "--scenario", "static", "--slave", "1,2,3,4"});
    ASSERT_FALSE(bus.where.empty());
    // Slave equals data ID; `more` adds keys inside the unit's object.
    const auto unit = [](unsigned int dataId, const std::string& more = "") {
        return "{\"dataId\": " + std::to_string(dataId) + ", \"slave\": " +
               std::to_string(dataId) + ", \"config\": \"" + kExampleConfig + "\"" + more + "}";
    };
    // Writes the whole site file from unit entries, always to the same path, so the returned path
    // is the one the host reads again.
    const auto write = [&](const std::vector<std::string>& units) {
        std::string list;
        for (const std::string& one : units) {
            list += (list.empty() ? "" : ", ") + one;
        }
        const fs::path path = directory_ / "site.json";
        const fs::path next = directory_ / "site.json.next";
        std::ofstream(next) << "{\"site\": \"hup\", \"interval\": 0.1, \"lines\": [{\"name\": "
                               "\"bus\", \"serial\": {\"device\": \""
                            << bus.where << "\"}, \"timeoutMs\": 150, \"units\": [" << list
                            << "]}]}\n";
        fs::rename(next, path);  // never read half written
        return path.string();
    };
    // Units 1, 2 and 4 at first; 3 comes with the change.
    const std::string site = write({unit(1), unit(2), unit(4)});
    BackgroundProgram host({kHostProgram, "--site", site, "--stats-json"});
    Transcript out(host);
    // Each unit reaches cycle 2 before the file changes.
    for (const char* first : {"unit 1 cycle 2 ", "unit 2 cycle 2 ", "unit 4 cycle 2 "}) {
        ASSERT_TRUE(out.readUntil(first, 0)) << out.text();
    }

    // Unit 1 as it was, unit 2 with an interval of its own, unit 3 new, unit 4 gone.
    const std::size_t hangUp = out.mark();
    write({unit(1), unit(2, ", \"interval\": 0.15"), unit(3)});
    host.sendSignal(SIGHUP);
    // The reload is announced before any change.
    ASSERT_TRUE(out.readUntil("quorlax-host: site file read again:")) << out.text();
    const std::size_t reloaded = out.mark();
    // Unit 3 is new and unit 2 restarted, so each reaching cycle 3 after the reload shows both run
    // under the new file.
    ASSERT_TRUE(out.readUntil("unit 3 cycle 3 ", reloaded)) << out.text(reloaded);
    ASSERT_TRUE(out.readUntil("unit 2 cycle 3 ", reloaded)) << out.text(reloaded);
    const std::string changes = out.text(reloaded);
    EXPECT_NE(changes.find("unit 4 stopped"), std::string::npos) << changes;
    EXPECT_NE(changes.find("unit 2 restarted"), std::string::npos) << changes;
    EXPECT_NE(changes.find("unit 3 started"), std::string::npos) << changes;
    // The first mention of unit 1 after the reload must be a cycle line, so no stop or restart
    // line for it comes first.
    EXPECT_EQ(changes.find("unit 1 "), changes.find("unit 1 cycle")) << "unit 1 was touched";
    // Unit 1 went on counting; unit 2 started again from its first cycle
    // (cycles of the old one may still be printed after the change).
    const std::vector<long> unit1 = out.cycles(1, 0);
    // Strictly increasing over the whole run: unit 1's numbering never went back.
    EXPECT_TRUE(std::is_sorted(unit1.begin(), unit1.end()) &&
                std::adjacent_find(unit1.begin(), unit1.end()) == unit1.end())
        << out.text();
    const std::vector<long> unit2 = out.cycles(2, hangUp);
    // Unit 2 printed cycle 1 after the hang-up: its count began again.
    EXPECT_NE(std::find(unit2.begin(), unit2.end(), 1), unit2.end()) << out.text(hangUp);
    // Unit 4 printed nothing once the change had settled.
    const std::size_t settled = out.mark();

    // A file with an error is refused; the site goes on as it was.
    const std::string broken = write({unit(1), unit(1)});
    // The new file lists unit 1 twice, which the reader refuses.
    host.sendSignal(SIGHUP);
    const std::size_t refused = out.mark();
    for (unsigned int id : {1u, 2u, 3u}) {
        // Three more cycles per unit after the refusal, from its last cycle printed.
        const long last = out.cycles(id, 0).back();
        ASSERT_TRUE(out.readUntil("unit " + std::to_string(id) + " cycle " +
                                  std::to_string(last + 3) + " ", refused))
            << "unit " << id << " stopped after the refused file: " << out.text(refused);
    }
    // Unit 4 stays gone.
    EXPECT_TRUE(out.cycles(4, settled).empty()) << out.text(settled);
    // The refused file is not announced as read again.
    EXPECT_EQ(out.text(refused).find("site file read again"), std::string::npos);

    host.sendSignal(SIGTERM);
    const ProgramResult end = host.wait(30s);
    ASSERT_EQ(end.exitStatus, 0) << end.err;
    // The refusal is on standard error, with the broken file's path.
    EXPECT_NE(end.err.find("the site file is refused, the site goes on as it was: " + broken),
              std::string::npos)
        << end.err;
    const auto counts = unitStatistics(lastStatisticsLine(end.out));
    // The closing statistics cover units 1, 2 and 3 and none for 4.
    EXPECT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts.count(4), 0u);
}

TEST_F(SiteProgramTest, AModeOneUnitWithoutReadableDefinitionsIsWarnedOf)
{
    // Port 0: the simulator picks one and prints host:port, parsed after the last colon below.
    Sim gateway({"--tcp", "0", "--scenario", "static", "--slave", "1,2"});
    ASSERT_FALSE(gateway.where.empty());
    const int port = std::stoi(gateway.where.substr(gateway.where.rfind(':') + 1));
    // Unit 1 finds only a YAML file (chosen, not read), unit 2 nothing.
    for (const char* folder : {"one/ini", "two"}) {
        fs::create_directories(directory_ / folder);
    }
    // A YAML definitions file where unit 1 looks, under its working directory's ini folder.
    std::ofstream(directory_ / "one/ini/1.yaml") << "AI:\n  return_air: 0151011001\n";
    // Each unit gets an inline config with b_mode "1" and a working directory of its own; slave
    // equals data ID.
    const auto unit = [&](unsigned int dataId, const char* workDir) {
        return "{\"dataId\": " + std::to_string(dataId) + ", \"slave\": " +
               std::to_string(dataId) + ", \"config\": {\"appSetting\": {\"b_mode\": \"1\"}}, "
               "\"workDir\": \"" + (directory_ / workDir).string() + "\"}";
    };
    const std::string site = siteFile(
        {"{\"name\": \"gw\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
         std::to_string(port) + "}, \"units\": [" + unit(1, "one") + ", " + unit(2, "two") + "]}"});
    const ProgramResult run = runSiteFor(site, 1500ms);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The whole warning, path and ending newline included, so its wording is pinned.
    EXPECT_NE(run.err.find("unit 1: warning: the signal-definition file for device 1 is "
                           "ini/1.yaml under " + (directory_ / "one").string() +
                           ", which is not read (only .ini files are): unit alarms, thresholds "
                           "and change reports are off for this unit\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("unit 2: warning: no signal-definition file for device 2"),
              std::string::npos)
        << run.err;
}

// Site files the reader refuses, with what the refusal says after the file.
struct RefusedSiteText {
    const char* name;
    std::string text;
    std::string message;
};

// A minimal TCP line with one unit, used as filler in the refused texts.
const std::string kOneTcpUnit =
    "{\"tcp\": {\"host\": \"127.0.0.1\"}, \"units\": [{\"dataId\": 1}]}";

std::vector<RefusedSiteText> refusedSiteTexts()
{
    // In the deep case, `{"lines": ` takes 10 columns, so column 1010 is the 1000th opening
    // bracket, where reading stops.
    return {
        {"deep", "{\"lines\": " + std::string(1001, '[') + std::string(1001, ']') + "}",
         ":1:1010: nested too deeply to read"},
        {"twice", "{\"lines\": [" + kOneTcpUnit + "],\n \"lines\": [" + kOneTcpUnit + "]}",
         ":2:2: Duplicate key: 'lines'"},
        {"trailing", "{\"lines\": [" + kOneTcpUnit + "]}\n{\"dataId\": 2}", ":2:1: Extra non-whitespace"},
        {"long workDir",
         "{\"lines\": [{\"tcp\": {\"host\": \"127.0.0.1\"}, \"units\": [{\"dataId\": 1, "
         "\"workDir\": \"" + std::string(5000, 'w') + "\"}]}]}",
         ":1: line \"line 1\", unit 1: \"workDir\": the working directory cannot be used: File "
         "name too long"},
    };
}

TEST_F(SiteProgramTest, SiteFilesTheReaderRefusesEndTheStartWithStatus2)
{
    // Each text is written to the same file and started alone: status 2, the message after the
    // file's path, nothing on standard output.
    for (const RefusedSiteText& refused : refusedSiteTexts()) {
        const fs::path path = directory_ / "site.json";
        std::ofstream(path) << refused.text;
        const ProgramResult result = runProgram({kHostProgram, "--site", path.string()}, 30s);
        EXPECT_EQ(result.exitStatus, 2) << refused.name << ": " << result.err;
        EXPECT_NE(result.err.find(path.string() + refused.message), std::string::npos)
            << refused.name << ": " << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
}

TEST_F(SiteProgramTest, SiteFilesTheReaderRefusesOnHangUpLeaveTheSiteAsItWas)
{
    Sim unit({"--tcp", "0", "--scenario", "static"});
    ASSERT_FALSE(unit.where.empty());
    const int port = std::stoi(unit.where.substr(unit.where.rfind(':') + 1));
    const std::string site = siteFile({tcpLineJson("gateway", port, 1)}, 0.1);
    BackgroundProgram host({kHostProgram, "--site", site, "--stats-json"});
    Transcript out(host);
    ASSERT_TRUE(out.readUntil("unit 1 cycle 2 ", 0)) << out.text();

    // Each refused text replaces the running site's file through a rename, then a hang-up; the
    // unit must go on for five more cycles.
    for (const RefusedSiteText& refused : refusedSiteTexts()) {
        const fs::path next = directory_ / "site.json.next";
        std::ofstream(next) << refused.text;
        fs::rename(next, site);
        const long last = out.cycles(1, 0).back();
        host.sendSignal(SIGHUP);
        const std::size_t hangUp = out.mark();
        ASSERT_TRUE(out.readUntil("unit 1 cycle " + std::to_string(last + 5) + " ", hangUp))
            << refused.name << ": the unit stopped after the refused file: " << out.text(hangUp);
    }
    host.sendSignal(SIGTERM);
    const ProgramResult end = host.wait(30s);
    ASSERT_EQ(end.exitStatus, 0) << end.err;
    // No refused file was ever taken as read again.
    const std::string printed = out.text() + end.out + end.err;
    EXPECT_EQ(printed.find("site file read again"), std::string::npos) << printed;
    for (const RefusedSiteText& refused : refusedSiteTexts()) {
        EXPECT_NE(end.err.find(site + refused.message), std::string::npos)
            << refused.name << ": " << end.err;
    }
    // Exactly one refusal line per hang-up.
    std::size_t refusals = 0;
    for (const std::string& line : textLines(end.err)) {
        refusals += line.rfind("quorlax-host: the site file is refused, the site goes on as it was: ",
                               0) == 0;
    }
    EXPECT_EQ(refusals, refusedSiteTexts().size()) << end.err;
}

// A site file named relative to a working directory that is gone by the
// time of the hang-up cannot be read: refused like any other.
TEST_F(SiteProgramTest, HangUpAfterTheWorkingDirectoryIsGoneIsRefused)
{
    Sim unit({"--tcp", "0", "--scenario", "static"});
    ASSERT_FALSE(unit.where.empty());
    const int port = std::stoi(unit.where.substr(unit.where.rfind(':') + 1));
    const fs::path running = directory_ / "running";
    fs::create_directories(running);
    // The store is named in full, so it does not depend on the working directory.
    std::ofstream(running / "site.json")
        << "{\"interval\": 0.1, \"history\": \"" << store() << "\", \"lines\": ["
        << tcpLineJson("gateway", port, 1) << "]}\n";
    // Started in its own folder with the site file named relatively.
    BackgroundProgram host(inFolder(running, {kHostProgram, "--site", "site.json", "--stats-json"}));
    Transcript out(host);
    ASSERT_TRUE(out.readUntil("unit 1 cycle 2 ", 0)) << out.text();
    // The folder, and the site file in it, are gone before the hang-up.
    fs::remove_all(running);
    const long last = out.cycles(1, 0).back();
    host.sendSignal(SIGHUP);
    ASSERT_TRUE(out.readUntil("unit 1 cycle " + std::to_string(last + 5) + " "))
        << "the unit stopped after the hang-up: " << out.text();
    host.sendSignal(SIGTERM);
    const ProgramResult end = host.wait(30s);
    ASSERT_EQ(end.exitStatus, 0) << end.err;
    // Refused for the file that cannot be read, named as it was given.
    EXPECT_NE(end.err.find("quorlax-host: the site file is refused, the site goes on as it was: "
                           "cannot read the site file site.json: No such file or directory\n"),
              std::string::npos)
        << end.err;
}

// The same with the site file named in full: the file is read, but a unit it
// adds cannot be set up without a working directory to return to.
TEST_F(SiteProgramTest, AUnitAddedAfterTheWorkingDirectoryIsGoneIsRefused)
{
    Sim unit({"--tcp", "0", "--scenario", "static"});
    ASSERT_FALSE(unit.where.empty());
    const int port = std::stoi(unit.where.substr(unit.where.rfind(':') + 1));
    const fs::path running = directory_ / "running";
    fs::create_directories(running);
    // Outside the working directory, so the file stays readable after the folder is gone.
    const fs::path site = directory_ / "site.json";
    const auto writeSite = [&](int units) {
        std::ofstream out(site);
        out << "{\"interval\": 0.1, \"history\": \"" << store() << "\", \"lines\": ["
            << tcpLineJson("gateway", port, 1);
        // The second line, with unit 2, is added only in the file read on the hang-up.
        if (units > 1) {
            // Not polled: refused before it is set up.
            out << ", {\"name\": \"second\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": "
                << port << "}, \"timeoutMs\": 100, \"units\": [" << unitJson(2, 2) << "]}";
        }
        out << "]}\n";
    };
    writeSite(1);
    BackgroundProgram host(inFolder(running, {kHostProgram, "--site", site.string(), "--stats-json"}));
    Transcript out(host);
    ASSERT_TRUE(out.readUntil("unit 1 cycle 2 ", 0)) << out.text();
    // The working directory is removed first, then the file rewritten with two lines.
    fs::remove_all(running);
    writeSite(2);
    const long last = out.cycles(1, 0).back();
    host.sendSignal(SIGHUP);
    ASSERT_TRUE(out.readUntil("unit 1 cycle " + std::to_string(last + 5) + " "))
        << "the unit stopped after the hang-up: " << out.text();
    host.sendSignal(SIGTERM);
    const ProgramResult end = host.wait(30s);
    ASSERT_EQ(end.exitStatus, 0) << end.err;
    // Unit 2 is refused because the working directory is gone.
    EXPECT_NE(end.err.find("the controller's working directory is gone"), std::string::npos)
        << end.err;
}

// The service's journal: what happens, and a summary line now and then,
// never a table row.
TEST_F(SiteProgramTest, EventsLevelPrintsTheConnectionAlarmsAndSummaryButNoTables)
{
    const fs::path registers = directory_ / "floor-water.json";
    // A register value the simulator holds from the start, which the test expects to raise an
    // alarm.
    std::ofstream(registers) << "{\"31\": 1}";
    const int port = unusedPort();
    Sim unit({"--tcp", "127.0.0.1:" + std::to_string(port), "--scenario", "static",
              "--registers", registers.string()});
    ASSERT_FALSE(unit.where.empty());
    const std::string site = siteFile({tcpLineJson("gateway", port, 1)}, 0.2);

    // --events and a summary every second, the store given in full.
    BackgroundProgram host({kHostProgram, "--site", site, "--history", store(), "--events",
                            "--stats-every", "1"});
    Transcript transcript(host);
    // A connection, an alarm and two summaries in order; the second summary leaves room for a
    // table row to have appeared.
    ASSERT_TRUE(transcript.readUntil("unit 1: connected, first reply at ")) << transcript.text();
    ASSERT_TRUE(transcript.readUntil("alarm raised")) << transcript.text();
    ASSERT_TRUE(transcript.readUntil("quorlax-host: summary of site test at "))
        << transcript.text();
    // A few more cycles, so a table row would have had its chance.
    ASSERT_TRUE(transcript.readUntil("quorlax-host: summary of site test at "))
        << transcript.text();
    host.sendSignal(SIGTERM);
    const ProgramResult end = host.wait(30s);
    ASSERT_EQ(end.exitStatus, 0) << end.err;
    // The transcript plus what remained on standard output after the stop.
    const std::string out = transcript.text() + end.out;

    EXPECT_NE(out.find("unit 1: alarm raised "), std::string::npos) << out;
    EXPECT_NE(out.find("地面有水报警"), std::string::npos) << out;
    std::smatch summary;
    // One unit online, no failures or disconnections, one alarm active; the completed and written
    // counts are captured.
    ASSERT_TRUE(std::regex_search(
        out, summary,
        std::regex(R"(quorlax-host: summary of site test at \S+: 1 of 1 unit online; cycles )"
                   R"((\d+) completed, 0 failed; 0 disconnections; 1 alarm active; history )"
                   R"((\d+) written, 0 failed\n)")))
        << out;
    // The first capture, completed cycles, is at least 1.
    EXPECT_GE(std::stol(summary[1]), 1);
    // The last line is the closing summary.
    const std::vector<std::string> lines = textLines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("quorlax-host: summary of site test at ", 0), 0u) << out;
    // None of the strings of table rows, alarm tables, change reports or statistics headers
    // appears.
    for (const char* absent : {" cycle ", "  alarms: ", "change report", "statistics of site"}) {
        EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
    }
    // The device's own lines would fill a journal every cycle.
    EXPECT_EQ(end.err.find("rvSize"), std::string::npos) << end.err;
}

TEST_F(SiteProgramTest, EventsLevelIsForASite)
{
    // --events without --site is refused before anything runs.
    const ProgramResult result =
        runProgram({kHostProgram, "--events", "--cycles", "1", "--interval", "0"}, 30s);
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    EXPECT_NE(result.err.find("quorlax-host: --events is for a site: give --site FILE"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
}

// A shell's view of a running controller's active alarms, through its web outlet.
TEST_F(SiteProgramTest, AlarmsOptionPrintsTheActiveAlarmsOfARunningController)
{
    // Limits on the return-air temperature, the unit at 40.0 degC, and water on the floor.
    const fs::path config = directory_ / "mode5.json";
    // Upper limits of 28 (level 3) and 32 (level 2), lower ones of 15 and 10; at 40 both upper
    // limits are crossed and neither lower one, so two temperature alarms are expected.
    std::ofstream(config) << R"({"appSetting": {"b_mode": "5"}, "thresholdSetting": {
        "return_air_temperature": {"ID": "0151011001", "SignalName": "回风温度",
          "UpValue": "28", "UpReconverValue": "27", "UpAlarmLevel": "3",
          "Up2Value": "32", "Up2ReconverValue": "31", "Up2AlarmLevel": "2",
          "LowValue": "15", "LowReconverValue": "16", "LowAlarmLevel": "3",
          "Low2Value": "10", "Low2ReconverValue": "11", "Low2AlarmLevel": "2"}}})";
    const fs::path registers = directory_ / "hot-and-wet.json";
    std::ofstream(registers) << "{\"22\": 400, \"31\": 1}";
    const int port = unusedPort();
    Sim unit({"--tcp", "127.0.0.1:" + std::to_string(port), "--scenario", "static",
              "--registers", registers.string()});
    ASSERT_FALSE(unit.where.empty());
    const fs::path site = directory_ / "site.json";
    std::ofstream(site) << "{\"site\": \"test\", \"interval\": 0.2, \"lines\": [{\"name\": "
                           "\"gateway\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": "
                        << port << "}, \"units\": [{\"dataId\": 3, \"name\": \"CRAC A\", "
                           "\"config\": \"" << config.string() << "\"}]}]}";

    // --http 0 lets the controller pick the port; the address is printed.
    BackgroundProgram host({kHostProgram, "--site", site.string(), "--history", store(), "--events",
                            "--http", "0"});
    Transcript transcript(host);
    ASSERT_TRUE(transcript.readUntil("quorlax-host: status page on http://"))
        << transcript.text();
    const std::string page = transcript.text();
    const auto urlAt = page.find("http://");
    const std::string url = page.substr(urlAt, page.find('\n', urlAt) - urlAt);
    // The floor alarm is raised before the controller is asked.
    ASSERT_TRUE(transcript.readUntil("地面有水报警")) << transcript.text();

    const ProgramResult asked = runProgram({kHostProgram, "--alarms", url}, 30s);
    EXPECT_EQ(asked.exitStatus, 0) << asked.err;
    // An ISO time, with optional fraction and either Z or an offset, then the line end.
    const std::string since = R"(, since \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)\n)";
    const std::vector<std::string> expected = {
        R"(unit 3 \(CRAC A\): alarm 0151011001001 回风温度 above 28 \(level 3\), value 40, limit 28)",
        R"(unit 3 \(CRAC A\): alarm 0151011001002 回风温度 above 32 \(level 2\), value 40, limit 32)",
        R"(unit 3 \(CRAC A\): alarm 0153020001 地面有水报警, value -, limit -)"};
    for (const std::string& line : expected) {
        EXPECT_TRUE(std::regex_search(asked.out, std::regex(line + since)))
            << line << "\n" << asked.out;
    }
    // Exactly the three active alarms, one line each.
    EXPECT_EQ(textLines(asked.out).size(), expected.size()) << asked.out;

    host.sendSignal(SIGTERM);
    const ProgramResult end = host.wait(30s);
    EXPECT_EQ(end.exitStatus, 0) << end.err;
    // With the controller gone the question fails, and says why.
    const ProgramResult unanswered = runProgram({kHostProgram, "--alarms", url}, 30s);
    // Status 1 when the controller cannot be reached, unlike status 2 for a bad address.
    EXPECT_EQ(unanswered.exitStatus, 1);
    EXPECT_NE(unanswered.err.find("quorlax-host: --alarms: cannot connect to " + url),
              std::string::npos)
        << unanswered.err;
    EXPECT_TRUE(unanswered.out.empty()) << unanswered.out;
}

TEST_F(SiteProgramTest, AlarmsOptionRefusesAnAddressThatIsNoWebOutlet)
{
    struct Case {
        std::string url;
        int status;
        std::string message;
    };
    // A scheme other than http, a port out of range, and a path after the address.
    const std::vector<Case> cases = {
        {"ftp://127.0.0.1/", 2, "quorlax-host: --alarms needs a URL http://HOST[:PORT]/, not \"ftp://127.0.0.1/\""},
        {"http://127.0.0.1:99999/", 2, "quorlax-host: --alarms needs a port from 1 to 65535, not \"99999\""},
        {"http://127.0.0.1/api/units", 2, "quorlax-host: --alarms needs the controller's address without a path"},
    };
    for (const Case& refused : cases) {
        const ProgramResult result = runProgram({kHostProgram, "--alarms", refused.url}, 30s);
        EXPECT_EQ(result.exitStatus, refused.status) << refused.url;
        EXPECT_NE(result.err.find(refused.message), std::string::npos) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
}

struct BadStart {
    const char* name;
    const char* site;      // the site file's text; $DIR is the test's directory
    const char* history;   // --history, empty for none
    const char* message;
};

void PrintTo(const BadStart& bad, std::ostream* out) { *out << bad.name; }

class SiteProgramBadStart : public SiteProgramTest,
                            public ::testing::WithParamInterface<BadStart> {};

TEST_P(SiteProgramBadStart, EndsWithStatus2AndSaysWhy)
{
    // Only the first $DIR is replaced.
    std::string text = GetParam().site;
    const auto at = text.find("$DIR");
    if (at != std::string::npos) {
        text.replace(at, 4, directory_.string());
    }
    const fs::path path = directory_ / "site.json";
    std::ofstream(path) << text;
    std::vector<std::string> arguments{kHostProgram, "--site", path.string()};
    // An empty history adds no --history; otherwise it is taken under the test's directory.
    if (*GetParam().history != '\0') {
        arguments.push_back("--history");
        arguments.push_back((directory_ / GetParam().history).string());
    }
    const ProgramResult result = runProgram(arguments, 30s);
    EXPECT_EQ(result.exitStatus, 2) << result.err;
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
}

// The duplicate ID is reported for the site file's second line, where the second unit stands; the
// last case names the site file itself, JSON text, as the store.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SiteProgramBadStart,
    ::testing::Values(
        BadStart{"DuplicateDataId",
                 "{\"lines\": [{\"tcp\": {\"host\": \"127.0.0.1\"}, \"units\": [{\"dataId\": 1},"
                 "\n{\"dataId\": 1, \"slave\": 2}]}]}",
                 "", "site.json:2: line \"line 1\", unit 2: data ID 1 is already used"},
        BadStart{"UnwritableHistory",
                 "{\"lines\": [{\"tcp\": {\"host\": \"127.0.0.1\"}, \"units\": [{\"dataId\": 1}]}]}",
                 "missing/history.sqlite", "history store"},
        BadStart{"HistoryIsNotAStore",
                 "{\"history\": \"site.json\", \"lines\": [{\"tcp\": {\"host\": \"127.0.0.1\"},"
                 " \"units\": [{\"dataId\": 1}]}]}",
                 "", "not a database"}),
    [](const ::testing::TestParamInfo<BadStart>& info) { return std::string(info.param.name); });
