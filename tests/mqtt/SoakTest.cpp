// A soak of the whole controller, bounded in time: quorlax-host --site with
// 20 simulated units (TCP lines, a gateway line shared by several units, a
// pseudo-terminal line), its history, a real broker and the status page,
// while the broker is stopped, the store is locked by another program, the
// broker comes back while the store is still locked, the lock is released,
// SIGUSR1 and SIGHUP arrive many times a second and slow clients hold
// connections to the web outlet. Afterwards: no
// crash, every line of output whole, every completed cycle stored or
// counted as not stored, every event delivered or counted, the WAL bounded.

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "HttpClient.h"
#include "SiteTestSupport.h"
#include "TargetCommand.h"
#include "TestSubscriber.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBase = "soak/site";

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::uintmax_t fileSize(const fs::path& path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Whether the process has ended (gone, or a zombie not yet waited for).
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

// A simulator in the background; its first line says where it serves.
struct Sim {
    explicit Sim(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), kSimProgram);
        program = std::make_unique<BackgroundProgram>(arguments);
        where = program->readLine(30s);
    }
    int port() const { return std::stoi(where.substr(where.rfind(':') + 1)); }
    std::unique_ptr<BackgroundProgram> program;
    std::string where;
};

std::string unitJson(unsigned dataId, int slave)
{
    return "{\"dataId\": " + std::to_string(dataId) + ", \"slave\": " + std::to_string(slave) +
           ", \"config\": \"" + kExampleConfig + "\"}";
}

// Signals to a process at a steady rate, from a thread of their own.
class SignalStorm {
public:
    SignalStorm(pid_t pid, std::vector<int> signals, std::chrono::milliseconds every)
    {
        thread_ = std::thread([=] {
            while (!stop_) {
                for (int signal : signals) {
                    ::kill(pid, signal);
                    ++sent_;
                }
                std::this_thread::sleep_for(every);
            }
        });
    }
    ~SignalStorm() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long sent() const { return sent_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0};
    std::thread thread_;
};

// The forms of every line the controller writes in this run, on either
// stream: the table (a unit's header, its rows of signals, its alarms),
// events and notes, the statistics as JSON, the device's own lines. A line
// cut into by another, or two glued together, fits none of them.
bool wholeLine(const std::string& line)
{
    static const std::regex kForms[] = {
        // The table.
        std::regex(R"(unit \d+ cycle \d+ completed \d{4}-\d\d-\d\dT[0-9:.]+(Z|[+-]\d\d:?\d\d)?)"),
        std::regex(R"((cycle \d+ completed at|stored values of) \d{4}-\d\d-\d\dT[0-9:.]+(Z|[+-]\d\d:?\d\d)?)"),
        std::regex(R"(  alarms: [^{}]*)"),
        // A row of signals: cells of a name and a value.
        std::regex(R"((  [^ {}][^{}]*)+)"),
        // Events and notes.
        std::regex(R"(unit \d+: (change report|alarm raised|alarm cleared) .*)"),
        std::regex(R"(unit \d+: (disconnected \(.*\); polled again with a growing back-off|connected again))"),
        std::regex(R"(line [^:]+: (saturated: its units ask for \d+% of its time; each is polled once a pass of [0-9.]+ s, the most overdue first|keeps up again: its units ask for \d+% of its time))"),
        std::regex(R"(unit \d+: (cannot write history: .*|history is written again|cannot keep the active alarms in the history .*|a record is not stored: .*))"),
        std::regex(R"(quorlax-host: (site .*|site file read again(; nothing changed|:)|the site file is refused.*|status page .*|.*))"),
        std::regex(R"(history: .*)"),
        std::regex(R"(mqtt: .*)"),
        std::regex(R"(http: .*)"),
        // The device's own lines: its calls, and its setup.
        std::regex(R"(quorlax::DeviceIoControl \d+)"),
        std::regex(R"(rvSize is \d+)"),
        std::regex(R"(SPModbus get error)"),
        std::regex(R"(InitSetting \S+ b_mode_:\S*)"),
        std::regex(R"(data_id:\d+ model:.*)"),
        std::regex(R"(parse ini/yaml filename:.*)"),
        std::regex(R"((alarmSignalIdMap_|aiSignalIdMap_) .*)"),
        std::regex(R"(AI \d+)"),
        std::regex(R"(first:.* second:\d+ name:.*)"),
        std::regex(R"(mobile:.*:.* level:.*)"),
        std::regex(R"(here .*)"),
        std::regex(R"(\d+ \S+ is missing)"),
    };
    if (!line.empty() && line.front() == '{') {
        const Json::Value statistics = parseJson(line);
        return statistics.isObject() && statistics.isMember("lines");
    }
    // A second line's start inside this one: two writers cut into each other.
    static const std::regex kSecondStart(
        R"(.(unit \d+ cycle \d+ completed|quorlax-host: |quorlax::DeviceIoControl|rvSize is|SPModbus|\{"))");
    if (std::regex_search(line, kSecondStart)) {
        return false;
    }
    for (const std::regex& form : kForms) {
        if (std::regex_match(line, form)) {
            return true;
        }
    }
    return false;
}

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory_ = fs::temp_directory_path() / ("quorlax-soak-" + std::to_string(::getpid()));
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    // Kept when the soak failed: the controller's output is there to read.
    void TearDown() override
    {
        if (!HasFailure()) fs::remove_all(directory_);
    }

    fs::path directory_;
};

TEST_F(SoakTest, TwentyUnitsThroughLocksBrokerOutagesSignalStormsAndSlowClients)
{
    const auto started = std::chrono::steady_clock::now();
    fs::create_directories(directory_ / "broker");
    BrokerProcess broker((directory_ / "broker").string());
    broker.start();
    // Events as a subscriber with a session of its own gets them, through
    // the broker's outage too.
    SubscriberOptions session;
    session.clientId = "soak-subscriber";
    auto subscriber = std::make_unique<TestSubscriber>(
        broker.port(), std::vector<std::string>{kBase + "/units/+/events"}, session);

    // 8 units on TCP lines of their own, 6 behind one gateway line, 6 on a
    // pseudo-terminal line; values that change, so events flow.
    Sim own({"--tcp", "127.0.0.1:0", "--scenario", "demo", "--step-ms", "300", "--slave",
             "1,2,3,4,5,6,7,8"});
    Sim gateway({"--tcp", "127.0.0.1:0", "--scenario", "demo", "--step-ms", "300", "--slave",
                 "1,2,3,4,5,6"});
    Sim serial({"--pty", "--scenario", "demo", "--step-ms", "300", "--slave", "1,2,3,4,5,6"});
    ASSERT_FALSE(own.where.empty());
    ASSERT_FALSE(gateway.where.empty());
    ASSERT_FALSE(serial.where.empty());
    std::vector<std::string> lines;
    for (int slave = 1; slave <= 8; ++slave) {
        lines.push_back("{\"name\": \"own " + std::to_string(slave) +
                        "\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
                        std::to_string(own.port()) + "}, \"timeoutMs\": 500, \"units\": [" +
                        unitJson(static_cast<unsigned>(slave), slave) + "]}");
    }
    std::string shared;
    std::string onSerial;
    for (int slave = 1; slave <= 6; ++slave) {
        shared += (slave > 1 ? ", " : "") + unitJson(static_cast<unsigned>(10 + slave), slave);
        onSerial += (slave > 1 ? ", " : "") + unitJson(static_cast<unsigned>(20 + slave), slave);
    }
    lines.push_back("{\"name\": \"gateway\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
                    std::to_string(gateway.port()) + "}, \"timeoutMs\": 500, \"units\": [" +
                    shared + "]}");
    lines.push_back("{\"name\": \"serial\", \"serial\": {\"device\": \"" + serial.where +
                    "\"}, \"timeoutMs\": 300, \"units\": [" + onSerial + "]}");
    const int httpPort = freeLoopbackPort();
    std::string body;
    for (const std::string& line : lines) {
        body += (body.empty() ? "" : ",\n") + line;
    }
    const fs::path sitePath = directory_ / "site.json";
    std::ofstream(sitePath) << "{\"site\": \"soak\", \"interval\": 0.2,\n \"mqtt\": {\"url\": \""
                            << broker.url() << "\", \"baseTopic\": \"" << kBase
                            << "\", \"reconnectMaxSeconds\": 1},\n \"http\": {\"listen\": "
                               "\"127.0.0.1:"
                            << httpPort << "\"},\n \"lines\": [\n" << body << "]}\n";
    const std::string store = (directory_ / "history.sqlite").string();
    const fs::path out = directory_ / "host.out";
    const fs::path err = directory_ / "host.err";

    // Output to files, read as it grows: nothing the test does not read in
    // time can hold the controller up.
    // Through the emulator on a cross build, as every program of ours.
    std::vector<std::string> command{"/bin/sh", "-c", "exec \"$@\" >\"$0.out\" 2>\"$0.err\"",
                                     (directory_ / "host").string()};
    for (const std::string& word :
         targetCommand({kHostProgram, "--site", sitePath.string(), "--stats-json"})) {
        command.push_back(word);
    }
    BackgroundProgram host(command);
    const auto printed = [&](const std::string& text) {
        return readFile(out).find(text) != std::string::npos ||
               readFile(err).find(text) != std::string::npos;
    };
    const auto running = [&] { return !ended(host.pid()); };
    const auto everyUnitPolled = [&] {
        const std::string table = readFile(out);
        for (unsigned dataId : {1u, 8u, 11u, 16u, 21u, 26u}) {
            if (table.find("unit " + std::to_string(dataId) + " cycle 2 completed") ==
                std::string::npos) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(waitFor([&] { return !running() || everyUnitPolled(); }, 60s))
        << readFile(err).substr(0, 3000);
    ASSERT_TRUE(running()) << readFile(err).substr(0, 3000);

    std::uintmax_t largestWal = 0;
    long signalsSent = 0;
    const auto noteWal = [&] { largestWal = std::max(largestWal, fileSize(store + "-wal")); };
    {
        SignalStorm statistics(host.pid(), {SIGUSR1}, 10ms);
        SignalStorm reloads(host.pid(), {SIGHUP}, 25ms);
        SlowClients slow(httpPort, 6);

        // The broker goes away; events wait in the outbox (in the store).
        broker.stop();
        EXPECT_TRUE(waitFor([&] { return !running() || printed("mqtt: connection to "); }, 20s))
            << readFile(err).substr(0, 3000);
        // Another program locks the store for 7 s (beyond the busy time-out
        // of 5 s), and the broker comes back meanwhile: its acknowledgements
        // arrive while the outbox cannot be written. The locker waits its
        // turn, as the history writer may be in a transaction just then.
        BackgroundProgram locker({"/bin/sh", "-c",
                                  "(echo '.timeout 10000'; echo 'BEGIN EXCLUSIVE;'; sleep 7; "
                                  "echo 'COMMIT;') | sqlite3 " +
                                      store});
        std::this_thread::sleep_for(2s);
        broker.start();
        EXPECT_TRUE(waitFor([&] { return printed("history: records wait on their own thread"); },
                            20s))
            << "the lock was felt";
        EXPECT_EQ(locker.wait(30s).exitStatus, 0);
        noteWal();

        // Readers of the history beside the writer, through the web outlet.
        for (unsigned dataId : {1u, 11u, 21u}) {
            const HttpReply history =
                httpRequest(httpPort, "/api/units/" + std::to_string(dataId) + "/history");
            EXPECT_EQ(history.status, 200) << history.body.substr(0, 300);
        }
        // A probe gets its answer through the slow clients and the storms.
        const HttpReply probe = httpRequest(httpPort, "/api/units");
        EXPECT_EQ(probe.status, 200) << probe.body.substr(0, 300);
        // A few seconds more of everything, with the broker back.
        for (int i = 0; i < 8 && running(); ++i) {
            std::this_thread::sleep_for(500ms);
            noteWal();
        }
        EXPECT_GT(statistics.sent(), 100);
        EXPECT_GT(reloads.sent(), 40);
        statistics.stop();
        reloads.stop();
        signalsSent = statistics.sent() + reloads.sent();
    }
    ASSERT_TRUE(running()) << readFile(err).substr(0, 3000);
    host.sendSignal(SIGTERM);
    const ProgramResult end = host.wait(60s);
    const std::string table = readFile(out);
    const std::string notes = readFile(err);
    ASSERT_EQ(end.exitStatus, 0) << notes.substr(0, 3000);

    // Every line whole.
    std::size_t lineCount = 0;
    std::vector<std::string> garbled;
    for (const std::string* text : {&table, &notes}) {
        for (const std::string& line : textLines(*text)) {
            ++lineCount;
            if (!wholeLine(line) && garbled.size() < 10) {
                garbled.push_back(line.substr(0, 300));
            }
        }
        EXPECT_TRUE(text->empty() || text->back() == '\n') << "the output ends in a whole line";
    }
    EXPECT_TRUE(garbled.empty()) << garbled.size() << " lines of " << lineCount
                                 << " fit no form, first: " << garbled.front();

    // The last statistics: every completed cycle is in the store or counted
    // as not stored.
    std::string last;
    for (const std::string* text : {&table, &notes}) {
        for (const std::string& line : textLines(*text)) {
            if (line.rfind("{", 0) == 0) last = line;
        }
    }
    const Json::Value statistics = parseJson(last);
    ASSERT_TRUE(statistics.isObject()) << last.substr(0, 300);
    const ProgramResult units = runProgram({kHistoryProgram, store, "units"}, 30s);
    ASSERT_EQ(units.exitStatus, 0) << units.err;
    std::map<unsigned, long> stored;
    for (const std::string& line : textLines(units.out)) {
        unsigned dataId = 0;
        long count = 0;
        if (std::sscanf(line.c_str(), "%u\t%ld", &dataId, &count) == 2) stored[dataId] = count;
    }
    int unitsSeen = 0;
    for (const Json::Value& line : statistics["lines"]) {
        for (const Json::Value& unit : line["units"]) {
            ++unitsSeen;
            const unsigned dataId = unit["dataId"].asUInt();
            const long completed = unit["completedCycles"].asInt64();
            const long written = unit["historyWritten"].asInt64();
            const long failed = unit["historyFailed"].asInt64();
            EXPECT_GT(completed, 10) << "unit " << dataId;
            EXPECT_EQ(written + failed, completed) << "unit " << dataId;
            EXPECT_EQ(stored[dataId], written) << "unit " << dataId;
        }
    }
    EXPECT_EQ(unitsSeen, 20);

    // Every event (a change report, an alarm raised or cleared, as the
    // table tells them) reached the subscriber, or is counted as dropped,
    // or waits in the outbox for the next run.
    static const std::regex kEvent(R"(unit (\d+): (change report|alarm raised|alarm cleared) .*)");
    long told = 0;
    for (const std::string* text : {&table, &notes}) {
        for (const std::string& line : textLines(*text)) {
            told += std::regex_match(line, kEvent) ? 1 : 0;
        }
    }
    const Json::Value mqtt = statistics["mqtt"];
    ASSERT_TRUE(mqtt.isObject()) << last.substr(0, 300);
    const long accounted = mqtt["droppedEvents"].asInt64() + mqtt["outboxDepth"].asInt64();
    const auto delivered = [&] {
        std::set<std::pair<unsigned, long>> distinct;
        for (const ReceivedMessage& message : subscriber->messages()) {
            const Json::Value event = parseJson(message.payload);
            distinct.insert({event["dataId"].asUInt(), event["seq"].asInt64()});
        }
        return static_cast<long>(distinct.size());
    };
    waitFor([&] { return delivered() + accounted >= told; }, 20s);
    EXPECT_GT(told, 0) << "events flowed";
    EXPECT_GE(delivered() + accounted, told)
        << delivered() << " delivered, " << mqtt["droppedEvents"].asInt64() << " dropped, "
        << mqtt["outboxDepth"].asInt64() << " waiting";

    // The WAL stayed bounded (it grows without bound while a read is left
    // open), and was folded into the store at the end.
    noteWal();
    constexpr std::uintmax_t kWalBound = 32u << 20;
    EXPECT_LT(largestWal, kWalBound);
    EXPECT_LT(fileSize(store + "-wal"), kWalBound);

    long cycles = 0;
    for (const Json::Value& line : statistics["lines"]) {
        cycles += line["completedCycles"].asInt64();
    }
    // What the soak went through, for whoever reads the log.
    std::cout << "soak: " << lineCount << " lines of output, " << cycles << " cycles, " << told
              << " events (" << delivered() << " delivered, " << mqtt["droppedEvents"].asInt64()
              << " dropped, " << mqtt["outboxDepth"].asInt64() << " waiting; "
              << mqtt["storeErrors"].asInt64() << " outbox store errors), "
              << signalsSent << " signals, largest WAL " << largestWal << " bytes" << std::endl;
    RecordProperty("seconds", static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::steady_clock::now() - started)
                                                   .count()));
}

}  // namespace
