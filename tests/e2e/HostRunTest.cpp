// quorlax-host as a person runs it: with no transport option it polls a
// simulated unit of its own; it shows signals, alarms and change reports,
// stops on Ctrl-C with its statistics, and explains every option.

#include "E2eSupport.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <memory>

namespace {

// Counts matches of part in text, resuming one character past each match so overlapping matches
// count: "aaa" holds "aa" twice. An empty part matches at every position from 0 to text.size(),
// giving size + 1.
std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The README's run: the mode-1 example against the built-in simulated unit.
TEST(HostRun, TheDefaultRunShowsSignalsAlarmsAndChangeReports)
{
    // No transport option, so the host polls its own simulated unit: five cycles half a second
    // apart.
    const ProgramResult run = runProgram({kHostProgram, "--cycles", "5", "--interval", "0.5"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("polling the simulated unit on TCP 127.0.0.1:"), std::string::npos);
    // The trailing "completed at " keeps each cycle number from matching another line, so each
    // must appear exactly once.
    for (int cycle = 1; cycle <= 5; ++cycle) {
        EXPECT_EQ(countOf(run.out, "cycle " + std::to_string(cycle) + " completed at "), 1u)
            << run.out;
    }
    // The two leading spaces tie the count to the signal table, which is printed once per
    // completed cycle; change report lines start otherwise.
    EXPECT_EQ(countOf(run.out, "  回风温度 "), 5u) << run.out;
    EXPECT_EQ(countOf(run.out, "  alarms: "), 5u) << run.out;
    // Raised and cleared alarms are only required to occur at least once, not a fixed number of
    // times.
    EXPECT_GE(countOf(run.out, "alarm raised: "), 1u) << run.out;
    EXPECT_GE(countOf(run.out, "alarm cleared: "), 1u) << run.out;
    EXPECT_GE(countOf(run.out, "change report: 回风温度 [0151011001] "), 1u) << run.out;
    // 70 replies over five cycles is 14 requests per cycle, the same 14 reads the data ID test
    // counts for one cycle.
    EXPECT_EQ(countOf(run.out, "statistics: 5 cycles, 5 completed, 0 failed; 70 replies"), 1u)
        << run.out;
}

TEST(HostRun, ADeviceThatThrowsWhilePollingEndsTheRunWithStatusOne)
{
    // The throwing device's process_payload throws on the first reply; the host must report the
    // exception's text and exit with 1.
    const ProgramResult run = runProgram(
        {kHostProgram, "--plugin", QUORLAX_THROWING_PLUGIN, "--cycles", "3", "--interval", "0"});
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_NE(run.err.find("quorlax-host: the device failed while polling: the record store is "
                           "full"),
              std::string::npos)
        << run.err;
}

TEST(HostRun, APlugInWhoseGetProvidersThrowsEndsTheRunWithStatusTwoAndTheReason)
{
    ::setenv("QUORLAX_TEST_THROW_IN_GET_PROVIDERS", "1", 1);
    // The variable is set before the child starts so the host's environment carries it, and
    // removed at once so later tests in this process run without it. A plug-in failure exits with
    // 2, apart from the 1 of a polling failure.
    const ProgramResult run = runProgram(
        {kHostProgram, "--plugin", QUORLAX_THROWING_PLUGIN, "--cycles", "1", "--interval", "0"});
    ::unsetenv("QUORLAX_TEST_THROW_IN_GET_PROVIDERS");
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_NE(run.err.find("quorlax-host: the plug-in " + std::string(QUORLAX_THROWING_PLUGIN) +
                           " failed in get_providers: no licence for this controller"),
              std::string::npos)
        << run.err;
}

// A data ID above 2^31 is the unsigned number it is, in the host's lines and
// the device's alike, and in the record's first four bytes.
TEST(HostRun, ADataIdAboveTwoToThe31IsShownUnsigned)
{
    // 3000000000 is above the signed 32-bit maximum 2147483647; read as signed it would become
    // 3000000000 - 4294967296 = -1294967296, which must appear nowhere.
    const ProgramResult run = runProgram({kHostProgram, "--data-id", "3000000000", "--cycles",
                                          "1", "--interval", "0", "--trace"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out.find("-1294967296"), std::string::npos) << run.out;
    EXPECT_EQ(linesStartingWith(run.out, "quorlax-host: device 3000000000 ").size(), 1u) << run.out;
    EXPECT_EQ(linesStartingWith(run.out, "InitSetting 3000000000 b_mode_:1").size(), 1u);
    EXPECT_EQ(linesStartingWith(run.out, "AI 3000000000").size(), 1u);
    // One cycle of 14 reads, each traced under the unsigned ID.
    EXPECT_EQ(linesStartingWith(run.out, "trace 3000000000 read ").size(), 14u);
    // 3000000000 = 0xB2D05E00, low byte first.
    EXPECT_EQ(linesStartingWith(run.out, "trace 3000000000 SendSP 5156 93 false 005ed0b2").size(),
              1u)
        << run.out;
}

TEST(HostRun, JsonPrintsOneDocumentPerCompletedCycle)
{
    const ProgramResult run =
        runProgram({kHostProgram, "--cycles", "3", "--interval", "0", "--json"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // With --json each completed cycle prints its document on one line, so lines opening with "{"
    // are the documents.
    const auto documents = linesStartingWith(run.out, "{");
    ASSERT_EQ(documents.size(), 3u) << run.out;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const auto& text : documents) {
        Json::Value document;
        std::string errors;
        // Each line must parse on its own as a complete document; on failure the reader's errors
        // are shown.
        ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &document, &errors))
            << errors;
        // The AlertArray object holds 15 alarm entries, and the signal is a number, not text.
        EXPECT_EQ(document["AlertArray"].size(), 15u);
        EXPECT_TRUE(document["回风温度"].isDouble());
    }
    EXPECT_EQ(countOf(run.out, "  回风温度 "), 0u) << "--json replaces the table";
}

TEST(HostRun, CtrlCEndsCleanlyWithTheStatistics)
{
    // No --cycles, so the host keeps polling until it is signalled.
    BackgroundProgram host({kHostProgram, "--interval", "0.2"});
    std::string line;
    // A prefix test (rfind at 0) finds the first completed cycle. The loop also stops on an empty
    // line, which the assert below treats as failure and shows the host's error output.
    do {
        line = host.readLine();
    } while (!line.empty() && line.rfind("cycle 1 completed", 0) != 0);
    ASSERT_FALSE(line.empty()) << host.wait().err;
    // Sent only after a cycle completed, so the statistics cover real polling; Ctrl-C must still
    // give status 0 and one statistics line marked interrupted.
    host.sendSignal(SIGINT);
    const ProgramResult end = host.wait();
    EXPECT_EQ(end.exitStatus, 0) << end.err;
    const auto statistics = linesStartingWith(end.out, "statistics: ");
    ASSERT_EQ(statistics.size(), 1u) << end.out;
    EXPECT_NE(statistics[0].find("(interrupted)"), std::string::npos) << statistics[0];
    EXPECT_NE(statistics[0].find(" 0 failed;"), std::string::npos) << statistics[0];
}

TEST(HostRun, HelpDescribesEveryOption)
{
    const ProgramResult help = runProgram({kHostProgram, "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    // Each usage form must appear somewhere in the help text; "ADDR=V1,V2,..." checks the
    // multi-value form of --write.
    for (const char* option :
         {"--plugin FILE", "--config FILE", "--workdir DIR", "--data-id N", "--interval SECONDS",
          "--cycles N", "--write ADDR=V", "ADDR=V1,V2,...", "--rtu DEVICE", "--baud N",
          "--parity N|E|O", "--data-bits N", "--stop-bits N", "--tcp HOST[:PORT]", "--slave N",
          "--timeout MS", "--json", "--trace", "--help"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

}  // namespace
