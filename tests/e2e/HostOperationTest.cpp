// quorlax-host operated as an integrator operates it from a shell: which
// stream each kind of line goes to, exit statuses, errors that say what
// happened, retries, address forms and a prompt stop. One table of cases,
// each run over real processes: the host, and quorlax-sim or a server of
// the test's own that never answers.

#include "E2eSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs quorlax-host as a child process once for each row of a parameterized table, then checks its
// exit status and what appears on standard output and standard error. Each OperationCase row picks
// a Unit. ShowsWhatItShould starts the matching server first: a SimulatorProcess, an IPv6
// simulator whose address is read from its first output line, or a SilentServer, which is closed
// again at once for Closed. It then fills "{unit}", "{port}" and "{dir}" into the host's
// arguments. The host either runs to its end or receives SIGINT after a set delay. The result is
// checked against the row's substrings, regular expressions, ordered parts and JSON rule, and six
// instantiations run the grouped tables under their row names.
enum class Unit {
    BuiltIn,  // the host's own simulated unit
    Sim,      // quorlax-sim as its own process, with the case's options
    SimIpv6,  // quorlax-sim on the IPv6 loopback address
    Silent,   // a TCP server that takes connections and never answers
    Closed,   // a loopback port nobody listens on
    None,     // nothing to start; the case names its own address
};

// One row of the table: how the unit is served, the host's arguments and
// what must (and must not) show where. Built with named steps, so a row
// reads as a sentence.
struct OperationCase {
    // Serves both as the gtest parameter name and as the text PrintTo writes, so it must consist
    // of letters, digits and underscores only.
    std::string name;
    // BuiltIn starts no server, so "{unit}" and "{port}" become empty strings in the host's
    // arguments.
    Unit unit = Unit::BuiltIn;
    std::vector<std::string> simOptions;
    std::map<int, int> registers;  // values for quorlax-sim --registers
    std::map<std::string, std::string> files;  // written into "{dir}" first
    // "{unit}" stands for where the unit serves, "{port}" for its port,
    // "{dir}" for a scratch directory of the case.
    std::vector<std::string> hostArguments;
    // A row that never calls status() expects the host to exit with 0.
    int exitStatus = 0;
    std::vector<std::string> outHas;
    std::vector<std::string> outLacks;
    std::vector<std::string> errHas;
    std::vector<std::string> errLacks;
    std::string outPattern;  // a regular expression found in standard output
    std::string errPattern;  // the same in standard error
    // Parts found in standard output in this order. Plain searches: a regular
    // expression spanning the whole output recurses once per character.
    std::vector<std::string> outOrder;
    bool outOnlyJson = false;  // every line of standard output a JSON document
    std::optional<int> interruptAfterMs;  // SIGINT this long after the start

    explicit OperationCase(std::string caseName) : name(std::move(caseName)) {}
    // Also sets unit to Sim. A row that calls servedBy() afterwards, as the IPv6 row does, keeps
    // these simulator options but changes how the simulator is started.
    OperationCase& sim(std::vector<std::string> options, std::map<int, int> values = {})
    {
        unit = Unit::Sim;
        simOptions = std::move(options);
        registers = std::move(values);
        return *this;
    }
    OperationCase& servedBy(Unit kind) { unit = kind; return *this; }
    // Paths are relative to the case's scratch directory. Naming the same path twice keeps the
    // last content, because the map key is replaced.
    OperationCase& file(const std::string& relative, std::string content)
    {
        files[relative] = std::move(content);
        return *this;
    }
    OperationCase& host(std::vector<std::string> arguments)
    {
        hostArguments = std::move(arguments);
        return *this;
    }
    OperationCase& status(int status) { exitStatus = status; return *this; }
    OperationCase& out(std::vector<std::string> parts) { outHas = std::move(parts); return *this; }
    OperationCase& notOut(std::vector<std::string> parts)
    {
        outLacks = std::move(parts);
        return *this;
    }
    OperationCase& err(std::vector<std::string> parts) { errHas = std::move(parts); return *this; }
    OperationCase& notErr(std::vector<std::string> parts)
    {
        errLacks = std::move(parts);
        return *this;
    }
    OperationCase& outMatches(std::string pattern) { outPattern = std::move(pattern); return *this; }
    OperationCase& errMatches(std::string pattern) { errPattern = std::move(pattern); return *this; }
    OperationCase& outInOrder(std::vector<std::string> parts) { outOrder = std::move(parts); return *this; }
    OperationCase& onlyJsonOut() { outOnlyJson = true; return *this; }
    OperationCase& interruptAfter(int milliseconds)
    {
        interruptAfterMs = milliseconds;
        return *this;
    }
};

// Failure messages name the row, not its bytes.
void PrintTo(const OperationCase& operation, std::ostream* out) { *out << operation.name; }

// A listening socket on a free loopback port: the kernel completes the
// connection, nobody ever reads or answers.
class SilentServer {
public:
    // The address is left with port 0, so the kernel picks a free loopback port, and getsockname
    // then reads that port back into the same structure. If any of socket, bind, listen or
    // getsockname fails, the constructor throws and the row fails before the host starts.
    SilentServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // listen is called but accept never is, so up to the backlog of 4 connections complete in
        // the kernel and then sit unread.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        // sin_port is in network byte order, hence ntohs.
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { closeNow(); }
    int port() const { return port_; }
    // Setting fd_ to -1 makes any later call, including the one from the destructor, do nothing.
    // Closed rows call it right after the port is known, so the host gets a port that nothing
    // listens on.
    void closeNow()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Replaces every occurrence from left to right and resumes the search after the inserted text, so
// text inside the replacement is not replaced again. For example, "{dir}/site.json" with "{dir}"
// replaced by "/tmp/x" gives "/tmp/x/site.json".
std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.replace(at, what.size(), with);
        at += with.size();
    }
    return text;
}

// Parses with jsoncpp in strict mode and also requires the top-level value to be an object, so a
// bare number, string or array on a line does not count as a document.
bool isJsonDocument(const std::string& line)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    return reader->parse(line.data(), line.data() + line.size(), &value, &errors) &&
           value.isObject();
}

// What a script downstream sees: python3 -m json.tool accepts the line.
bool jsonToolAccepts(const std::string& line, const ScratchDir& dir)
{
    const std::string file = dir.write("line.json", line);
    // Runs python3 from /usr/bin as a second parser independent of jsoncpp; only its exit status
    // is used.
    return runProgram({"/usr/bin/python3", "-m", "json.tool", file}).exitStatus == 0;
}

// An empty fixture: each row of the tables below becomes one run of ShowsWhatItShould.
class HostOperation : public testing::TestWithParam<OperationCase> {};

TEST_P(HostOperation, ShowsWhatItShould)
{
    const OperationCase& operation = GetParam();
    ScratchDir dir;
    // Row files are written before any process starts, so the host can find them through "{dir}"
    // arguments such as --config or --workdir.
    for (const auto& entry : operation.files) {
        dir.write(entry.first, entry.second);
    }
    std::vector<std::string> simOptions = operation.simOptions;
    // Register values go into registers.json in the scratch directory, and the path that write
    // returns follows --registers among the simulator's options.
    if (!operation.registers.empty()) {
        simOptions.push_back("--registers");
        simOptions.push_back(dir.write("registers.json", registersJson(operation.registers)));
    }
    std::unique_ptr<SimulatorProcess> simulator;
    std::unique_ptr<SilentServer> silent;
    std::string where;
    std::unique_ptr<BackgroundProgram> ipv6Simulator;
    // Only these branches set where; for BuiltIn and None it stays empty.
    if (operation.unit == Unit::Sim) {
        simulator = std::make_unique<SimulatorProcess>(simOptions);
        where = simulator->where();
    } else if (operation.unit == Unit::SimIpv6) {
        // Port 0 on [::1] lets the simulator choose its port, and the row's simulator options are
        // appended after the listening address.
        std::vector<std::string> arguments{kSimProgram, "--tcp", "[::1]:0"};
        arguments.insert(arguments.end(), simOptions.begin(), simOptions.end());
        ipv6Simulator = std::make_unique<BackgroundProgram>(arguments);
        where = ipv6Simulator->readLine();
        // An empty first line means the simulator did not start; wait() then supplies its standard
        // error for the failure message.
        ASSERT_FALSE(where.empty()) << ipv6Simulator->wait().err;
    } else if (operation.unit == Unit::Silent || operation.unit == Unit::Closed) {
        // Silent and Closed both take their port from a SilentServer. For Closed the socket is
        // closed again before the host starts.
        silent = std::make_unique<SilentServer>();
        where = "127.0.0.1:" + std::to_string(silent->port());
        if (operation.unit == Unit::Closed) {
            silent->closeNow();
        }
    }
    // Each argument receives the three substitutions in turn. "{port}" is the text after the last
    // colon, so "[::1]:40123" gives "40123". An empty where gives an empty port, because rfind
    // returns npos and npos + 1 wraps to 0.
    std::vector<std::string> arguments{kHostProgram};
    for (const std::string& argument : operation.hostArguments) {
        arguments.push_back(replaced(
            replaced(replaced(argument, "{unit}", where), "{port}",
                     where.substr(where.rfind(':') + 1)),
            "{dir}", dir.path()));
    }

    ProgramResult run;
    // Rows with interruptAfter run the host in the background so the test can signal it; all other
    // rows run it to completion with runProgram.
    if (operation.interruptAfterMs) {
        BackgroundProgram host(arguments);
        std::this_thread::sleep_for(std::chrono::milliseconds(*operation.interruptAfterMs));
        // Timing starts at the signal, not at launch, so the 3-second bound measures only how long
        // the host takes to stop.
        const auto interrupted = std::chrono::steady_clock::now();
        host.sendSignal(SIGINT);
        run = host.wait(std::chrono::seconds(30));
        const auto took = std::chrono::steady_clock::now() - interrupted;
        // About 100 ms on an idle machine; loose, since the machine is shared.
        EXPECT_LT(took, std::chrono::seconds(3))
            << std::chrono::duration<double>(took).count() << " s to stop";
    } else {
        run = runProgram(arguments);
    }

    // Every check below uses EXPECT rather than ASSERT, so one run reports all its mismatches at
    // once, each with the searched part and the whole stream.
    EXPECT_EQ(run.exitStatus, operation.exitStatus) << run.out << run.err;
    for (const std::string& part : operation.outHas) {
        EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n--- out:\n" << run.out;
    }
    for (const std::string& part : operation.outLacks) {
        EXPECT_EQ(run.out.find(part), std::string::npos) << part << "\n--- out:\n" << run.out;
    }
    for (const std::string& part : operation.errHas) {
        EXPECT_NE(run.err.find(part), std::string::npos) << part << "\n--- err:\n" << run.err;
    }
    for (const std::string& part : operation.errLacks) {
        EXPECT_EQ(run.err.find(part), std::string::npos) << part << "\n--- err:\n" << run.err;
    }
    if (!operation.outPattern.empty()) {
        EXPECT_TRUE(std::regex_search(run.out, std::regex(operation.outPattern)))
            << operation.outPattern << "\n--- out:\n" << run.out;
    }
    // Each part is searched from the end of the previous match. outInOrder({"a", "b"}) therefore
    // passes on "a..b" but not on "b..a", and two parts cannot share characters.
    std::size_t orderedFrom = 0;
    for (const std::string& part : operation.outOrder) {
        const std::size_t at = run.out.find(part, orderedFrom);
        EXPECT_NE(at, std::string::npos) << part << " (in order)\n--- out:\n" << run.out;
        // After the first missing part the rest are not searched, so one gap does not also produce
        // a failure for every later part.
        if (at == std::string::npos) break;
        orderedFrom = at + part.size();
    }
    if (!operation.errPattern.empty()) {
        EXPECT_TRUE(std::regex_search(run.err, std::regex(operation.errPattern)))
            << operation.errPattern << "\n--- err:\n" << run.err;
    }
    // An empty standard output fails this check, so a row cannot pass by printing nothing. Each
    // line must satisfy both jsoncpp and json.tool.
    if (operation.outOnlyJson) {
        const auto lines = linesOf(run.out);
        EXPECT_FALSE(lines.empty());
        for (const std::string& line : lines) {
            EXPECT_TRUE(isJsonDocument(line)) << line;
            EXPECT_TRUE(jsonToolAccepts(line, dir)) << line;
        }
    }
}

// A time as the host writes its own: ISO 8601 with the zone's offset.
#define ISO_TIME R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"

// Register 31 held at 1. The rows that pass this map to sim() without --quiet expect an "alarm
// raised" line on standard error, and the quiet row expects that line to be absent.
const std::map<int, int> kFloorWater{{31, 1}};

// Tests which stream each kind of line reaches under --json, --trace, --quiet and --verbose. Rows
// without --tcp poll the BuiltIn unit. The trace and verbose rows show that diagnostics moved to
// standard output by also requiring them to be absent from standard error.
const std::vector<OperationCase> kStreamCases = {
    OperationCase("JsonAloneGivesOnlyDocumentsOnStdout")
        .host({"--cycles", "2", "--interval", "0", "--json"})
        .onlyJsonOut()
        .err({"rvSize is 0", "quorlax::DeviceIoControl 801", "statistics: 2 cycles"}),
    OperationCase("JsonAlarmAndChangeLinesGoToStderr")
        .sim({"--scenario", "static"}, kFloorWater)
        .host({"--tcp", "{unit}", "--cycles", "1", "--json"})
        .onlyJsonOut()
        .err({"alarm raised: 地面有水报警", "change report: "}),
    OperationCase("DeviceDiagnosticsGoToStderrBesideTheTable")
        .host({"--cycles", "1", "--interval", "0"})
        .out({"cycle 1 completed at ", "  alarms: ", "statistics: 1 cycle,"})
        .notOut({"rvSize", "InitSetting", "alarmSignalIdMap_"})
        .err({"rvSize is 0", "InitSetting 1 b_mode_:1", "alarmSignalIdMap_ "})
        .notErr({"cycle 1 completed"}),
    OperationCase("TraceKeepsDiagnosticsOnStdoutInOrder")
        .host({"--cycles", "1", "--interval", "0", "--trace"})
        .outInOrder({"InitSetting 1 b_mode_:1", "trace 1 read 1 4", "trace 1 SendSP 5156",
                     "rvSize is 0"})
        .notErr({"rvSize"}),
    OperationCase("TraceWithJsonKeepsTheWholeRecordOnStdout")
        .host({"--cycles", "1", "--interval", "0", "--trace", "--json"})
        .out({"trace 1 read 1 4", "rvSize is 0", "{\""})
        .notErr({"rvSize"}),
    OperationCase("QuietGivesOnlyTheTable")
        .host({"--cycles", "1", "--interval", "0", "--quiet"})
        .out({"cycle 1 completed at "})
        .notOut({"statistics", "polling", "rvSize"})
        .notErr({"rvSize", "statistics", "polling", "InitSetting"}),
    OperationCase("QuietJsonGivesOnlyDocuments")
        .sim({"--scenario", "static"}, kFloorWater)
        .host({"--tcp", "{unit}", "--cycles", "1", "--json", "--quiet"})
        .onlyJsonOut()
        .notErr({"alarm raised", "statistics", "rvSize"}),
    OperationCase("VerbosePutsDiagnosticsInTheTable")
        .host({"--cycles", "1", "--interval", "0", "--verbose"})
        .outInOrder({"rvSize is 0", "cycle 1 completed", "statistics: 1 cycle,"})
        .notErr({"rvSize"}),
    OperationCase("HostTimesAreIso8601WithOffset")
        .sim({"--scenario", "static"}, kFloorWater)
        .host({"--tcp", "{unit}", "--cycles", "1"})
        .outMatches("cycle 1 completed at " ISO_TIME "\n"
                    "[^]*alarm raised: 地面有水报警 \\[\\d+\\] at " ISO_TIME "\n"
                    "[^]*statistics: 1 cycle, .* from " ISO_TIME " to " ISO_TIME),
};

// Each write row names the simulator's address and one cycle. Every row whose write is refused,
// echoed wrongly or never sent expects exit status 1.
const std::vector<OperationCase> kWriteCases = {
    OperationCase("AcknowledgedWriteEndsWell")
        .sim({"--scenario", "static"})
        .host({"--tcp", "{unit}", "--cycles", "1", "--write", "13=170"})
        .out({"write 13=170: acknowledged by the unit (1)"}),
    OperationCase("WriteRefusedNamesTheExceptionAndFails")
        .sim({"--scenario", "static"})
        .host({"--tcp", "{unit}", "--cycles", "1", "--write", "100=1"})
        .status(1)
        .err({"write 100=1: refused by the unit (-1): function 6 start 100 count 1, slave 1: "
              "exception 2, illegal data address"})
        .notErr({"no answer"}),
    OperationCase("WriteEchoedWrongFails")
        .sim({"--scenario", "static", "--bad-echo"})
        .host({"--tcp", "{unit}", "--cycles", "1", "--write", "13=170"})
        .status(1)
        .err({"write 13=170: the unit echoed something else (3)"}),
    OperationCase("WriteWithoutACompletedCycleSaysSoAndFails")
        .sim({"--scenario", "static", "--exception-at", "1"})
        .host({"--tcp", "{unit}", "--cycles", "1", "--write", "13=85"})
        .status(1)
        .err({"write 13=85: not sent, no poll cycle completed",
              "cycle 1 failed: read 1, function 3 start 1 count 4, slave 1: exception 2, "
              "illegal data address"}),
};

// In the first row, with --drop-every 3 and --retries 0, the third request, read 3 of cycle 1,
// goes unanswered with no second try, which is why its error names read 3. Rows that use a silent
// server pass short --timeout values, so each try ends quickly.
const std::vector<OperationCase> kFailureCases = {
    OperationCase("CycleFailureNamesTheReadWithoutRetries")
        .sim({"--scenario", "static", "--drop-every", "3"})
        .host({"--tcp", "{unit}", "--cycles", "2", "--interval", "0", "--timeout", "200",
               "--retries", "0"})
        .status(1)
        .errMatches(R"(cycle 1 failed: read 3, function 3 start \d+ count \d+, slave 1: timeout\n)")
        .out({"statistics: 2 cycles, 0 completed, 2 failed;", ", 0 retries;"}),
    OperationCase("RetriesHideOneDroppedReplyInThree")
        .sim({"--scenario", "static", "--drop-every", "3"})
        .host({"--tcp", "{unit}", "--cycles", "2", "--interval", "0", "--timeout", "200",
               "--retries", "2"})
        .out({"statistics: 2 cycles, 2 completed, 0 failed;"})
        // 28 reads answered out of 41 sent: every third dropped, sent again.
        .out({", 13 retries;"})
        .notErr({"failed"}),
    OperationCase("RetriesGiveUpAfterTheirCountAndSaySo")
        .servedBy(Unit::Silent)
        .host({"--tcp", "{unit}", "--cycles", "1", "--timeout", "100", "--retries", "2"})
        .status(1)
        .err({"cycle 1 failed: read 1, function 3 start 1 count 4, slave 1: timeout (3 tries)"}),
    OperationCase("StopsPromptlyDuringALongTimeout")
        .servedBy(Unit::Silent)
        .host({"--tcp", "{unit}", "--timeout", "60000"})
        .interruptAfter(700)
        .outMatches(R"(statistics: 0 cycles, .* \(interrupted\))")
        .notErr({"failed"}),
    OperationCase("UnreachableAtStartIsTriedAgainUntilStopped")
        .servedBy(Unit::Closed)
        .host({"--tcp", "{unit}", "--interval", "0"})
        // Room for a slow start (seconds under an emulator on a busy
        // machine) before the first cycle, and still short of the fifth.
        .interruptAfter(5000)
        .err({"quorlax-host: cannot connect to 127.0.0.1:", "connecting again at each cycle",
              "cycle 1 failed: read 1, function 3 start 1 count 4, slave 1: not connected",
              "cycle 2 failed: "})
        // Half a second, then one, two, four: no hammering of a dead unit.
        .notErr({"cycle 5 failed"}),
    OperationCase("UnreachableWithFiniteCyclesCountsEachAsFailed")
        .servedBy(Unit::Closed)
        .host({"--tcp", "{unit}", "--cycles", "2", "--interval", "0"})
        .status(1)
        .out({"statistics: 2 cycles, 0 completed, 2 failed;"}),
};

// The rows here that stop on a bad option or an unresolvable name expect status 2, unlike the
// status 1 of failed cycles or writes elsewhere. The 31536000 in the message is 365 × 86400
// seconds.
const std::vector<OperationCase> kOptionCases = {
    OperationCase("IntervalBeyondAYearIsRefused")
        .servedBy(Unit::None)
        .host({"--interval", "1e12"})
        .status(2)
        .err({"--interval must be from 0 to 31536000 seconds (a year), not 1e12"}),
    OperationCase("Ipv6AddressAsTheSimulatorPrintsIt")
        .sim({"--scenario", "static"})
        .servedBy(Unit::SimIpv6)
        .host({"--tcp", "{unit}", "--cycles", "1"})
        .out({"polling TCP [::1]:", "cycle 1 completed at "}),
    OperationCase("UnresolvableNameSaysSo")
        .servedBy(Unit::None)
        .host({"--tcp", "no-such-unit.invalid:1502", "--cycles", "1"})
        .status(2)
        .err({"quorlax-host: cannot resolve no-such-unit.invalid: "})
        .notErr({"refused"}),
    OperationCase("ShortHelpOption")
        .servedBy(Unit::None)
        .host({"-h"})
        .out({"--retries N", "--quiet", "--verbose", "-h, --help"}),
};

// Mode 5 with limits on the return-air temperature; the unit at 40.0 degC.
const char* const kMode5Site = R"({
  "appSetting": { "b_mode": "5" },
  "thresholdSetting": {
    "return_air_temperature": {
      "ID": "0151011001", "SignalName": "回风温度",
      "UpValue": "28", "UpReconverValue": "27", "UpAlarmLevel": "3",
      "Up2Value": "32", "Up2ReconverValue": "31", "Up2AlarmLevel": "2",
      "LowValue": "15", "LowReconverValue": "16", "LowAlarmLevel": "3",
      "Low2Value": "10", "Low2ReconverValue": "11", "Low2AlarmLevel": "2"
    }
  }
})";

// Register 22 holds 400, which is 40.0 degC by the site's comment. That is above Up2Value 32, so
// both the alarms line and the alarm-raised line name the limit 32 with Up2AlarmLevel 2, and
// "alarms: none" must not appear.
const std::vector<OperationCase> kTableCases = {
    OperationCase("Mode5AlarmsLineShowsLimitAlarms")
        .file("site.json", kMode5Site)
        .sim({"--scenario", "static"}, {{22, 400}})
        .host({"--tcp", "{unit}", "--cycles", "1", "--config", "{dir}/site.json"})
        .outMatches("  alarms: [^\n]*回风温度 above 32 \\(level 2\\) \\[\\d+\\][^]*"
                    "alarm raised: 回风温度 above 32 \\(level 2\\) \\[")
        .notOut({"alarms: none"}),
};

// These rows pass only --workdir and rely on the host finding config.json and the
// signal-definition files under that directory. The warning rows check the text on each side of
// the directory path, since the path differs from run to run.
const std::vector<OperationCase> kDefaultCases = {
    OperationCase("WorkdirAloneUsesItsConfigAndWarnsWithoutDefinitions")
        .file("config.json", R"({"appSetting": {"b_mode": "1"}})")
        .sim({"--scenario", "static"})
        .host({"--tcp", "{unit}", "--cycles", "1", "--workdir", "{dir}"})
        .out({"quorlax-host: configuration ", "/config.json", "cycle 1 completed at "})
        .err({"quorlax-host: warning: no signal-definition file for device 1 (ini/1.ini or "
              "ini/quorlax.ini under ",
              "): unit alarms, thresholds and change reports are off for this unit",
              "data_id:1 model:quorlax b ini not found"}),
    // A YAML file is chosen before any INI file but never read.
    OperationCase("StrayYamlDefinitionsWarnThatTheyAreNotRead")
        .file("config.json", R"({"appSetting": {"b_mode": "1"}})")
        .file("ini/1.yaml", "AI:\n  回风温度: 0151011001\n")
        .file("ini/quorlax.ini", "[AI]\n回风温度 = 0151011001,回风温度\n[ALARM]\n整机故障 = 0153015001\n")
        .sim({"--scenario", "static"})
        .host({"--tcp", "{unit}", "--cycles", "1", "--workdir", "{dir}"})
        .err({"quorlax-host: warning: the signal-definition file for device 1 is ini/1.yaml under ",
              ", which is not read (only .ini files are): unit alarms, thresholds and change "
              "reports are off for this unit"}),
    OperationCase("NoWarningWhenTheDefinitionsAreThere")
        .file("config.json", R"({"appSetting": {"b_mode": "1"}})")
        .file("ini/quorlax.ini", "[AI]\n回风温度 = 0151011001,回风温度\n[ALARM]\n整机故障 = 0153015001\n")
        .sim({"--scenario", "static"})
        .host({"--tcp", "{unit}", "--cycles", "1", "--workdir", "{dir}"})
        .notErr({"warning"}),
};

// Uses each row's own name as the gtest parameter name instead of an index.
std::string caseName(const testing::TestParamInfo<OperationCase>& info)
{
    return info.param.name;
}

// Each prefix groups one table, and row names must be unique within that table.
INSTANTIATE_TEST_SUITE_P(Streams, HostOperation, testing::ValuesIn(kStreamCases), caseName);
INSTANTIATE_TEST_SUITE_P(Writes, HostOperation, testing::ValuesIn(kWriteCases), caseName);
INSTANTIATE_TEST_SUITE_P(Failures, HostOperation, testing::ValuesIn(kFailureCases), caseName);
INSTANTIATE_TEST_SUITE_P(Options, HostOperation, testing::ValuesIn(kOptionCases), caseName);
INSTANTIATE_TEST_SUITE_P(Table, HostOperation, testing::ValuesIn(kTableCases), caseName);
INSTANTIATE_TEST_SUITE_P(Defaults, HostOperation, testing::ValuesIn(kDefaultCases), caseName);

}  // namespace
