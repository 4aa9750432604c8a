// quorlax-host --site at its edges: signals from the first moment of its
// start, and the options that bound or quieten a run.

#include "ChildProcess.h"
#include "E2eSupport.h"
#include "SiteTestSupport.h"
#include "TargetCommand.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class HostEdgesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pid and test name make the directory distinct for each test and for each run of the
        // suite going on at the same time.
        directory_ = fs::temp_directory_path() /
                     ("quorlax-host-edges-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier run with the same pid and test name is cleared first, so
        // no old site or history file is read.
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    // A site of `units` units on one TCP line to `port`.
    std::string siteFile(int port, int units, double interval = 0.2)
    {
        // Units are joined with ", " from the second on, so the list stays valid JSON; slave is
        // unit % 247 + 1, so unit 1 is slave 2, unit 2 is slave 3 and unit 247 would wrap to slave
        // 1, keeping slaves within 1..247.
        std::string list;
        for (int unit = 1; unit <= units; ++unit) {
            list += (unit > 1 ? ", " : "") + std::string("{\"dataId\": ") +
                    std::to_string(unit) + ", \"slave\": " + std::to_string(unit % 247 + 1) +
                    ", \"config\": \"" + kExampleConfig + "\"}";
        }
        const fs::path path = directory_ / "site.json";
        // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is returned and the host reads the file.
        std::ofstream(path) << "{\"site\": \"edges\", \"interval\": " << interval
                            << ", \"lines\": [{\"name\": \"gateway\", \"tcp\": {\"host\": "
                               "\"127.0.0.1\", \"port\": "
                            << port << "}, \"timeoutMs\": 100, \"units\": [" << list << "]}]}\n";
        return path.string();
    }

    fs::path directory_;
};

// True once the main thread of `pid` holds back every signal the host
// handles (SIGHUP, SIGINT, SIGUSR1, SIGTERM), within `limit`.
bool waitUntilHandledSignalsHeld(pid_t pid, std::chrono::milliseconds limit)
{
    // In /proc/PID/status the SigBlk mask is hexadecimal with signal n at bit n-1: SIGHUP, signal
    // 1, is bit 0.
    const unsigned long long handled =
        (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGUSR1 - 1)) |
        (1ull << (SIGTERM - 1));
    // The status file is opened again on each pass; if the process has gone, no line is read and
    // the loop runs on until the limit, then reports false.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            // substr(7) drops "SigBlk:"; stoull skips the whitespace before the hex digits.
            if (line.rfind("SigBlk:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) & handled) == handled) {
                return true;
            }
        }
        // The poll is short because the window between the start of the process and its holding of
        // the signals is short.
        std::this_thread::sleep_for(100us);
    }
    return false;
}

TEST_F(HostEdgesTest, HangUpsFromTheFirstMomentOfTheStartNeitherKillNorStopTheSite)
{
    if (!targetEmulator().empty()) {
        // The signal would reach the emulator before the program's first line.
        GTEST_SKIP() << "the program's own first moment cannot be reached under an emulator";
    }
    // Many units, so the start (reading, creating each unit) takes a while.
    const std::string site = siteFile(unusedPort(), 240);
    // Standard error to a file: the devices' lines never wait on a reader.
    BackgroundProgram host({"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"",
                            (directory_ / "errors.txt").string(), kHostProgram, "--site", site});
    // Held back from the first moment of main, before anything is read.
    ASSERT_TRUE(waitUntilHandledSignalsHeld(host.pid(), 10s));
    // hangUps counts every SIGHUP sent; the final check that it is above 1 shows that more than
    // one arrived while the start was still going on.
    int hangUps = 0;
    bool started = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!started && std::chrono::steady_clock::now() < until) {
        host.sendSignal(SIGHUP);
        ++hangUps;
        // The 2 ms wait keeps SIGHUPs coming fast while the host reads its units. Any line that is
        // not empty and is not the start line is a failure, since nothing should be printed before
        // the start line.
        const std::string line = host.readLine(2ms);
        started = line.rfind("quorlax-host: site edges, 240 units", 0) == 0;
        if (!line.empty() && !started) {
            ADD_FAILURE() << "before the start line: " << line;
        }
    }
    // On failure, the message gives how many signals were sent and the host's exit status after up
    // to 10 s.
    ASSERT_TRUE(started) << "after " << hangUps << " SIGHUP, status " << host.wait(10s).exitStatus;
    // The hang-ups held back were taken as requests to read the file again.
    bool reread = false;
    // Unit output comes between the start line and the reread line, so up to 2000 lines are
    // skipped, each waited for up to 10 s.
    for (int lines = 0; lines < 2000 && !reread; ++lines) {
        reread = host.readLine(10s).rfind("quorlax-host: site file read again", 0) == 0;
    }
    EXPECT_TRUE(reread);
    // After the hang-ups, SIGTERM must still end the host with status 0.
    host.sendSignal(SIGTERM);
    EXPECT_EQ(host.wait(60s).exitStatus, 0);
    EXPECT_GT(hangUps, 1);
}

TEST_F(HostEdgesTest, CyclesAreCountedForEachUnitOfASiteAndEndTheRun)
{
    const int port = unusedPort();
    // The simulator answers slaves 2 and 3, which are units 1 and 2 of siteFile.
    BackgroundProgram simulator({QUORLAX_SIM_PROGRAM, "--tcp", "127.0.0.1:" + std::to_string(port),
                                 "--scenario", "static", "--slave", "2,3"});
    // The simulator's first line is awaited before the host starts, so the host's first request
    // finds it listening.
    ASSERT_FALSE(simulator.readLine().empty());
    const std::string site = siteFile(port, 2, 0.05);
    const ProgramResult run = runProgram({kHostProgram, "--site", site, "--cycles", "3"}, 60s);
    ASSERT_EQ(run.exitStatus, 0) << run.err << run.out;
    EXPECT_NE(run.out.find("quorlax-host: site edges, 2 units on 1 line, history "),
              std::string::npos)
        << run.out;
    // For each unit the number after "unit N cycle " is collected; stol stops at the first
    // non-digit, so "3 completed ..." gives 3. Exactly {1, 2, 3} means no cycle was skipped,
    // repeated or run past --cycles.
    for (const unsigned int unit : {1u, 2u}) {
        const std::string prefix = "unit " + std::to_string(unit) + " cycle ";
        std::vector<long> cycles;
        for (const std::string& line : textLines(run.out)) {
            if (line.rfind(prefix, 0) == 0) {
                cycles.push_back(std::stol(line.substr(prefix.size())));
            }
        }
        EXPECT_EQ(cycles, (std::vector<long>{1, 2, 3})) << run.out;
    }
}

TEST_F(HostEdgesTest, ControlCharactersInNamesAreShownEscaped)
{
    const int port = unusedPort();
    BackgroundProgram simulator({QUORLAX_SIM_PROGRAM, "--tcp", "127.0.0.1:" + std::to_string(port),
                                 "--scenario", "static"});
    ASSERT_FALSE(simulator.readLine().empty());
    // ESC [2J clears a terminal, BEL rings, U+202E turns the text around.
    const fs::path site = directory_ / "site.json";
    std::ofstream(site) << "{\"site\": \"room\\u0007 7\", \"interval\": 0.05, \"lines\": "
                           "[{\"name\": \"bus\\u202e1\", \"tcp\": {\"host\": \"127.0.0.1\", "
                           "\"port\": "
                        << port
                        << "}, \"units\": [{\"dataId\": 1, \"name\": \"west\\u001b[2J\", "
                           "\"config\": \""
                        << kExampleConfig << "\"}]}]}\n";
    const ProgramResult run = runProgram({kHostProgram, "--site", site.string(), "--cycles", "1"}, 60s);
    ASSERT_EQ(run.exitStatus, 0) << run.err << run.out;
    // The raw bytes ESC, BEL and the UTF-8 form of U+202E must not appear anywhere in the output.
    for (const char* raw : {"\x1b", "\x07", "\xe2\x80\xae"}) {
        EXPECT_EQ(run.out.find(raw), std::string::npos) << run.out;
    }
    EXPECT_NE(run.out.find("quorlax-host: site room\\u{0007} 7, 1 unit on 1 line"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("unit 1 (west\\u{001B}[2J) cycle 1 completed "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  line bus\\u{202E}1 "), std::string::npos) << run.out;
}

// The line's row is the sum of its units' rows: failed cycles too.
TEST_F(HostEdgesTest, LineStatisticsSumTheirUnitsCyclesFailedOnesIncluded)
{
    const int port = unusedPort();
    // Units 1 and 2 are slaves 2 and 3; nobody answers for slave 3.
    BackgroundProgram simulator({QUORLAX_SIM_PROGRAM, "--tcp", "127.0.0.1:" + std::to_string(port),
                                 "--scenario", "static", "--slave", "2"});
    ASSERT_FALSE(simulator.readLine().empty());
    const std::string site = siteFile(port, 2, 0.05);
    const ProgramResult run =
        runProgram({kHostProgram, "--site", site, "--cycles", "2", "--stats-json"}, 90s);
    ASSERT_EQ(run.exitStatus, 0) << run.err << run.out;
    Json::Value statistics;
    for (const std::string& line : textLines(run.out)) {
        // The last line that starts with "{" is kept, so if several statistics objects are
        // printed, the final one is checked.
        if (line.rfind("{", 0) == 0) {
            statistics = parseJson(line);
        }
    }
    ASSERT_EQ(statistics["lines"].size(), 1u) << run.out;
    const Json::Value& line = statistics["lines"][0];
    ASSERT_EQ(line["units"].size(), 2u) << run.out;
    // Each of the four counters of the line must equal the sum of the same counter over its two
    // units.
    for (const char* count : {"completedCycles", "failedCycles", "requests", "timeouts"}) {
        std::uint64_t sum = 0;
        for (const Json::Value& unit : line["units"]) {
            sum += unit[count].asUInt64();
        }
        EXPECT_EQ(line[count].asUInt64(), sum) << count << " in " << line.toStyledString();
    }
    EXPECT_EQ(line["completedCycles"].asUInt64(), 2u) << line.toStyledString();
    EXPECT_EQ(line["failedCycles"].asUInt64(), 2u) << line.toStyledString();
}

TEST_F(HostEdgesTest, QuietSitePrintsNoStatisticsNeitherAskedNorAtTheEnd)
{
    // Nothing listens on the port; the check concerns only what is printed, not whether any cycle
    // succeeds.
    const std::string site = siteFile(unusedPort(), 2);
    for (const std::vector<std::string>& output :
         {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
        std::vector<std::string> arguments{kHostProgram, "--site", site, "--quiet", "--stats-every",
                                           "0.2"};
        arguments.insert(arguments.end(), output.begin(), output.end());
        BackgroundProgram host(arguments);
        std::this_thread::sleep_for(1s);
        // SIGUSR1 asks for statistics; with --quiet it must print none, in text output or with
        // --json.
        host.sendSignal(SIGUSR1);
        std::this_thread::sleep_for(300ms);
        host.sendSignal(SIGTERM);
        const ProgramResult result = host.wait(60s);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        for (const std::string& printed : {result.out, result.err}) {
            EXPECT_EQ(printed.find("statistics"), std::string::npos) << printed;
            EXPECT_EQ(printed.find("\"lines\""), std::string::npos) << printed;
            // The start line is held back by --quiet as well.
            EXPECT_EQ(printed.find("quorlax-host: site "), std::string::npos) << printed;
        }
    }
}

TEST_F(HostEdgesTest, BadBrokerUrlIsRefusedBeforeThePlugInOrTheHistoryFile)
{
    const fs::path history = directory_ / "h.sqlite";
    // The URL is refused before anything else is done: exit status 2, this exact message, nothing
    // on standard output, and no history file created.
    const ProgramResult run =
        runProgram({kHostProgram, "--mqtt", "ftp://127.0.0.1:1", "--history", history.string(),
                    "--cycles", "1"});
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_EQ(run.err, "quorlax-host: --mqtt: broker URL \"ftp://127.0.0.1:1\": write "
                       "mqtt://HOST[:PORT], or mqtts://HOST[:PORT] for TLS\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(history));
}

// A gateway that answers no new connection: its queue of connections not
// yet taken is full, so the handshake of another is never answered.
class UnansweringGateway {
public:
    UnansweringGateway()
    {
        // The address is value-initialized, so sin_port is 0 and the system picks a free port;
        // getsockname then reads that port back.
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 0) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // If bind, listen or getsockname fails, the constructor throws rather than hand out a
            // port nothing listens on.
            throw std::runtime_error("no listening socket");
        }
        port_ = ntohs(address.sin_port);
        // Nothing ever accepts on the listener. Three non-blocking connections are made to it with
        // a backlog of 0, and the 200 ms sleep lets their handshakes settle before the host
        // connects.
        for (int i = 0; i < 3; ++i) {
            const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
            clients_.push_back(client);
        }
        std::this_thread::sleep_for(200ms);
    }
    ~UnansweringGateway()
    {
        // The clients are closed before the listener; the gateway stops taking connections only
        // when it is destroyed, after the host has run.
        for (const int client : clients_) {
            close(client);
        }
        close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

TEST_F(HostEdgesTest, GatewayThatNeverAnswersTheConnectionIsReportedAsTimedOut)
{
    UnansweringGateway gateway;
    // With --timeout 300 and --retries 0, each attempt to connect is bounded at 300 ms and is not
    // repeated within a cycle.
    const ProgramResult run =
        runProgram({kHostProgram, "--tcp", "127.0.0.1:" + std::to_string(gateway.port()), "--cycles",
                    "2", "--interval", "0.1", "--timeout", "300", "--retries", "0"});
    EXPECT_NE(run.err.find("cannot connect to 127.0.0.1:" + std::to_string(gateway.port()) +
                           ": connect timed out after 300 ms"),
              std::string::npos)
        << run.err;
    // The report must name the time-out, not the state of a connect that was still in progress.
    EXPECT_EQ(run.err.find("in progress"), std::string::npos) << run.err;
}

}  // namespace
