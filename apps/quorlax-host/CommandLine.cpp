/*
 * Turns the quorlax-host command line into HostOptions, checking each value as it is read and the
 * options' combinations once all are read. getopt_long walks kOptions, whose values are OptionIds
 * above 255, and each value goes through a small parser that throws UsageError quoting the option
 * and the text it got. The serial settings all write into one SerialLine made on first use, so
 * they may come before or after --rtu. After the loop come the rules between options: --add-user,
 * --scan and --alarms accept little or nothing beside them, --site leaves out the single-unit
 * options, and --mqtt, --webhook and --snmp-inform need --history. hostUsage gives the help text.
 */
#include "CommandLine.h"

#include "site/ListenAddress.h"
#include "wire/HostError.h"
#include "wire/RetryingTransport.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <getopt.h>
#include <limits>

namespace {

// Numbered from 256, past every char value, so no OptionId can equal the 'h', ':' or '?' that
// getopt_long also returns; the unknown-option case further down relies on this when it compares
// optopt with kPlugin.
enum OptionId {
    kPlugin = 256, kConfig, kWorkDir, kDataId, kInterval, kCycles, kRtu, kBaud, kParity,
    kDataBits, kStopBits, kTcp, kSlave, kTimeout, kRetries, kWrite, kJson, kTrace, kQuiet,
    kVerbose, kHelp, kVersion, kSite, kHistory, kStatsEvery, kStatsJson, kMqtt, kHttp, kEvents,
    kSnmp, kSnmpAgentx, kSnmpTrap, kSnmpInform, kSnmpCommunity,
    kAlarms, kWebhook, kAddUser, kScan, kScanSlaves, kScanBauds
};

// Each entry has a null flag pointer, so getopt_long returns the entry's OptionId itself; the
// all-zero entry ends the table as getopt_long needs.
const option kOptions[] = {
    {"plugin", required_argument, nullptr, kPlugin},
    {"config", required_argument, nullptr, kConfig},
    {"workdir", required_argument, nullptr, kWorkDir},
    {"data-id", required_argument, nullptr, kDataId},
    {"interval", required_argument, nullptr, kInterval},
    {"cycles", required_argument, nullptr, kCycles},
    {"rtu", required_argument, nullptr, kRtu},
    {"baud", required_argument, nullptr, kBaud},
    {"parity", required_argument, nullptr, kParity},
    {"data-bits", required_argument, nullptr, kDataBits},
    {"stop-bits", required_argument, nullptr, kStopBits},
    {"tcp", required_argument, nullptr, kTcp},
    {"slave", required_argument, nullptr, kSlave},
    {"timeout", required_argument, nullptr, kTimeout},
    {"retries", required_argument, nullptr, kRetries},
    {"write", required_argument, nullptr, kWrite},
    {"json", no_argument, nullptr, kJson},
    {"events", no_argument, nullptr, kEvents},
    {"alarms", required_argument, nullptr, kAlarms},
    {"scan", no_argument, nullptr, kScan},
    {"scan-slaves", required_argument, nullptr, kScanSlaves},
    {"scan-bauds", required_argument, nullptr, kScanBauds},
    {"add-user", required_argument, nullptr, kAddUser},
    {"trace", no_argument, nullptr, kTrace},
    {"quiet", no_argument, nullptr, kQuiet},
    {"verbose", no_argument, nullptr, kVerbose},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"site", required_argument, nullptr, kSite},
    {"history", required_argument, nullptr, kHistory},
    {"stats-every", required_argument, nullptr, kStatsEvery},
    {"stats-json", no_argument, nullptr, kStatsJson},
    {"http", required_argument, nullptr, kHttp},
    {"mqtt", required_argument, nullptr, kMqtt},
    {"webhook", required_argument, nullptr, kWebhook},
    {"snmp", required_argument, nullptr, kSnmp},
    {"snmp-agentx", required_argument, nullptr, kSnmpAgentx},
    {"snmp-trap", required_argument, nullptr, kSnmpTrap},
    {"snmp-inform", required_argument, nullptr, kSnmpInform},
    {"snmp-community", required_argument, nullptr, kSnmpCommunity},
    {nullptr, 0, nullptr, 0},
};

// Longer waits would overflow the clock's count of nanoseconds (about 292
// years); a year is more than any poll interval needs.
constexpr long kLongestIntervalSeconds = 365L * 24 * 3600;

// boost::lexical_cast takes only text that is wholly an integer of the type: "12x", "1.5", " 7"
// and the empty text all throw, as does a number past the range of long long. The bounds are then
// checked in long long; wholeNumber("slave", "248", 1, 247) throws "--slave must be from 1 to 247,
// not 248".
long long wholeNumber(const std::string& option, const std::string& text, long long lowest,
                      long long highest)
{
    long long value = 0;
    try {
        value = boost::lexical_cast<long long>(text);
    } catch (const boost::bad_lexical_cast&) {
        throw UsageError("--" + option + " needs a whole number, not \"" + text + "\"");
    }
    if (value < lowest || value > highest) {
        throw UsageError("--" + option + " must be from " + std::to_string(lowest) + " to " +
                         std::to_string(highest) + ", not " + text);
    }
    return value;
}

// Both bounds are ints and the value is checked against them before the narrowing, so the cast
// never loses digits.
int smallNumber(const std::string& option, const std::string& text, int lowest, int highest)
{
    return static_cast<int>(wholeNumber(option, text, lowest, highest));
}

// Fractions and exponents are accepted: "0.25" gives a quarter second, while "1e9" is over a year
// and refused.
double seconds(const std::string& option, const std::string& text)
{
    double value = -1;
    try {
        value = boost::lexical_cast<double>(text);
    } catch (const boost::bad_lexical_cast&) {
        throw UsageError("--" + option + " needs a number of seconds, not \"" + text + "\"");
    }
    // The isfinite test is what refuses a NaN: every comparison with NaN is false, so the two
    // range tests alone would let it through.
    if (!std::isfinite(value) || value < 0 || value > kLongestIntervalSeconds) {
        throw UsageError("--" + option + " must be from 0 to " +
                         std::to_string(kLongestIntervalSeconds) + " seconds (a year), not " +
                         text);
    }
    return value;
}

// Only the capital letters are accepted; "n" or "none" is refused.
char parity(const std::string& text)
{
    if (text == "N" || text == "E" || text == "O") {
        return text[0];
    }
    throw UsageError("--parity must be N, E or O, not \"" + text + "\"");
}

// Worked cases: "[::1]:1502" gives host "::1" and port 1502; "[::1]" gives the host and leaves the
// port as TcpPeer has it; "unit7:502" gives "unit7" and 502; "fe80::1" has several colons and
// becomes the whole host; "[::1]x" is refused because the bracket is followed by neither the end
// nor ':'.
TcpPeer tcpPeer(const std::string& text)
{
    TcpPeer peer;
    if (!text.empty() && text.front() == '[') {
        // "[v6]" or "[v6]:PORT", as the simulator prints it.
        const auto close = text.find(']');
        if (close == std::string::npos ||
            (close + 1 < text.size() && text[close + 1] != ':')) {
            throw UsageError("--tcp needs [ADDRESS] or [ADDRESS]:PORT, not \"" + text + "\"");
        }
        // The text between the brackets, without them.
        peer.host = text.substr(1, close - 1);
        // A closing bracket followed by ':' must have a port; "[::1]:" leaves an empty text, which
        // smallNumber refuses as not a whole number.
        if (close + 1 < text.size()) {
            peer.port = smallNumber("tcp", text.substr(close + 2), 1, 65535);
        }
    } else {
        const auto colon = text.rfind(':');
        // One colon separates the port; an address with several colons is IPv6.
        if (colon != std::string::npos && text.find(':') == colon) {
            peer.host = text.substr(0, colon);
            peer.port = smallNumber("tcp", text.substr(colon + 1), 1, 65535);
        } else {
            peer.host = text;
        }
    }
    // Reached by "[]", ":502" and an empty text alike.
    if (peer.host.empty()) {
        throw UsageError("--tcp needs HOST, HOST:PORT or [IPv6]:PORT, not \"" + text + "\"");
    }
    return peer;
}

// --scan-slaves FROM-TO, or N for one address.
void scanSlaves(const std::string& text, HostOptions& options)
{
    // Without a dash, substr(0, npos) is the whole text, so "5" gives 5 to 5; "-5" leaves an empty
    // FROM, refused as not a whole number, and "20-10" is refused below.
    const auto dash = text.find('-');
    options.scanFirstSlave = smallNumber("scan-slaves", text.substr(0, dash), 1, 247);
    options.scanLastSlave = dash == std::string::npos
                                ? options.scanFirstSlave
                                : smallNumber("scan-slaves", text.substr(dash + 1), 1, 247);
    if (options.scanLastSlave < options.scanFirstSlave) {
        throw UsageError("--scan-slaves needs FROM-TO with FROM not above TO, not \"" + text +
                         "\"");
    }
}

// --scan-bauds 9600,19200,...: each once.
std::vector<int> scanBauds(const std::string& text)
{
    std::vector<int> bauds;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        // When no comma is left, comma is npos and the length reaches past the end, so substr
        // takes the rest. "9600,19200" gives both rates; an empty piece, as in "9600,,19200" or a
        // trailing comma, is refused by smallNumber.
        const int baud = smallNumber("scan-bauds", text.substr(start, comma - start), 50, 4000000);
        if (std::find(bauds.begin(), bauds.end(), baud) != bauds.end()) {
            throw UsageError("--scan-bauds names " + std::to_string(baud) + " twice");
        }
        bauds.push_back(baud);
        if (comma == std::string::npos) {
            return bauds;
        }
        start = comma + 1;
    }
}

// "40=1,2,3" gives address 40 and the values 1, 2 and 3; each value, like the address, must be
// from 0 to 65535, and a piece left empty by a stray comma is refused.
WriteRequest writeRequest(const std::string& text)
{
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        throw UsageError("--write needs ADDR=VALUE or ADDR=V1,V2,..., not \"" + text + "\"");
    }
    WriteRequest request;
    request.address = smallNumber("write", text.substr(0, equals), 0, 65535);
    std::string rest = text.substr(equals + 1);
    std::size_t start = 0;
    while (true) {
        const auto comma = rest.find(',', start);
        const std::string value = rest.substr(start, comma - start);
        request.values.push_back(
            static_cast<unsigned short>(smallNumber("write", value, 0, 65535)));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // The byte count of a multiple write is one byte: 123 registers at most.
    if (request.values.size() > 123) {
        throw UsageError("--write takes at most 123 values, not " +
                         std::to_string(request.values.size()));
    }
    return request;
}

// Serial settings may come before --rtu; a line without a device is
// refused once all options are read.
SerialLine& serialLine(HostOptions& options)
{
    if (!options.rtu) {
        options.rtu = SerialLine{};
    }
    return *options.rtu;
}

// --scan only reads a line: options of a run beside it would be silently ignored.
void checkScanOptions(const HostOptions& options, int optionsGiven)
{
    // A slave range other than 1 to 247 or any baud list is a scan detail; it is only ever allowed
    // with --scan.
    const bool scanDetail = options.scanFirstSlave != 1 || options.scanLastSlave != 247 ||
                            !options.scanBauds.empty();
    if (!options.scan) {
        if (scanDetail) {
            throw UsageError("--scan-slaves and --scan-bauds are for --scan");
        }
        return;
    }
    if (!options.rtu && !options.tcp) {
        throw UsageError("--scan needs the line to scan: --rtu DEVICE or --tcp HOST[:PORT]");
    }
    if (options.tcp && !options.scanBauds.empty()) {
        throw UsageError("--scan-bauds is for a serial line; --tcp has no baud rate");
    }
    if (options.rtu && options.rtu->baud && !options.scanBauds.empty()) {
        throw UsageError("--baud and --scan-bauds cannot both be given: --scan-bauds lists "
                         "the rates to try");
    }
    // The options a scan uses; any other is refused.
    int used = 1 + (options.rtu ? 1 : 0) + (options.tcp ? 1 : 0) +
               (options.rtu && options.rtu->baud ? 1 : 0) +
               (options.rtu && options.rtu->parity ? 1 : 0) +
               (options.rtu && options.rtu->dataBits ? 1 : 0) +
               (options.rtu && options.rtu->stopBits ? 1 : 0) + (options.timeoutGiven ? 1 : 0) +
               (options.json ? 1 : 0) + (options.pluginPath.empty() ? 0 : 1) +
               (options.scanFirstSlave != 1 || options.scanLastSlave != 247 ? 1 : 0) +
               (options.scanBauds.empty() ? 0 : 1);
    if (optionsGiven > used) {
        throw UsageError("--scan takes only --rtu (with --baud, --parity, --data-bits and "
                         "--stop-bits) or --tcp, --scan-slaves, --scan-bauds, --timeout and "
                         "--json");
    }
}

}  // namespace

HostOptions parseHostOptions(int argc, char* argv[])
{
    HostOptions options;
    // getopt prints nothing itself; every mistake comes back as ':' or '?' and is reported through
    // UsageError below.
    opterr = 0;
    optind = 0;  // start over, also when called more than once
    int id;
    int optionsGiven = 0;
    // "+" stops at the first argument that is not an option instead of moving the rest forward, so
    // what follows stays at optind for --add-user's NAME and ROLE; the ":" makes a missing value
    // come back as ':' rather than '?'.
    while ((id = getopt_long(argc, argv, "+:h", kOptions, nullptr)) != -1) {
        ++optionsGiven;
        // optarg is null for the options that take no value; they get an empty text.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (id) {
        case kPlugin: options.pluginPath = value; break;
        case kConfig: options.configPath = value; break;
        case kWorkDir: options.workDir = value; break;
        case kDataId:
            // The range reaches the largest unsigned int, which long long holds, so the cast keeps
            // every accepted value.
            options.dataId = static_cast<unsigned int>(
                wholeNumber("data-id", value, 0, std::numeric_limits<unsigned int>::max()));
            break;
        case kInterval: options.intervalSeconds = seconds("interval", value); break;
        case kCycles:
            options.cycles = static_cast<long>(
                wholeNumber("cycles", value, 0, std::numeric_limits<long>::max()));
            break;
        case kRtu:
            if (value.empty()) {
                throw UsageError("--rtu needs a serial device, for example /dev/ttyUSB0");
            }
            serialLine(options).device = value;
            break;
        case kBaud:
            serialLine(options).baud = smallNumber("baud", value, 1, 4000000);
            break;
        case kParity:
            serialLine(options).parity = parity(value);
            break;
        case kDataBits:
            serialLine(options).dataBits = smallNumber("data-bits", value, 5, 8);
            break;
        case kStopBits:
            serialLine(options).stopBits = smallNumber("stop-bits", value, 1, 2);
            break;
        case kTcp: options.tcp = tcpPeer(value); break;
        case kSlave: options.slave = smallNumber("slave", value, 1, 247); break;
        case kTimeout:
            // Kept apart from the value, which has a default, so a scan can tell a given time-out
            // from none.
            options.timeoutMs = smallNumber("timeout", value, 1, 600000);
            options.timeoutGiven = true;
            break;
        case kScan: options.scan = true; break;
        case kScanSlaves: scanSlaves(value, options); break;
        case kScanBauds: options.scanBauds = scanBauds(value); break;
        case kRetries: options.retries = smallNumber("retries", value, 0, kMostRetries); break;
        case kWrite: options.writes.push_back(writeRequest(value)); break;
        case kJson: options.json = true; break;
        case kEvents: options.eventsOnly = true; break;
        case kAlarms: options.alarmsUrl = value; break;
        case kAddUser: options.addUserFile = value; break;
        case kTrace: options.trace = true; break;
        case kQuiet: options.verbosity = Verbosity::Quiet; break;
        case kVerbose: options.verbosity = Verbosity::Verbose; break;
        // The short option -h from the option string.
        case 'h':
        case kHelp: options.help = true; break;
        case kVersion: options.version = true; break;
        case kSite: options.sitePath = value; break;
        case kHistory: options.historyPath = value; break;
        case kStatsEvery: options.statsEverySeconds = seconds("stats-every", value); break;
        case kStatsJson: options.statsJson = true; break;
        case kHttp:
            try {
                options.http = parseListenAddress(value);
            } catch (const std::invalid_argument& error) {
                throw UsageError(std::string("--http: ") + error.what());
            }
            break;
        case kMqtt:
            if (value.empty()) {
                throw UsageError("--mqtt needs a broker URL, for example mqtt://127.0.0.1:1883");
            }
            options.mqttUrl = value;
            break;
        case kWebhook:
            if (value.empty()) {
                throw UsageError("--webhook needs a receiver's URL, for example "
                                 "https://noc.example.net/hooks/quorlax");
            }
            options.webhookUrls.push_back(value);
            break;
        case kSnmp: options.snmpListen = value; break;
        case kSnmpAgentx: options.snmpAgentx = value; break;
        case kSnmpTrap: options.snmpTraps.push_back(value); break;
        case kSnmpInform: options.snmpInforms.push_back(value); break;
        case kSnmpCommunity: options.snmpCommunity = value; break;
        // A value missing at the end of the line; optind has moved past the option, so argv[optind
        // - 1] is the option itself, such as "--plugin".
        case ':':
            throw UsageError(std::string(argv[optind - 1]) + " needs a value");
        // An unknown option, or a known one given a value it does not take. For the latter,
        // "--json=yes" is cut at '=' and reported as "--json takes no value"; an unknown long
        // option leaves optopt below kPlugin, and so does an unknown short option such as "-x",
        // which both give "unknown option".
        default: {
            const std::string given = argv[optind - 1];
            // getopt names a known option given a value it does not take.
            if (optopt >= kPlugin) {
                throw UsageError(given.substr(0, given.find('=')) + " takes no value");
            }
            throw UsageError("unknown option " + given);
        }
        }
    }
    // Handled before the check for leftover arguments below, which would otherwise refuse NAME and
    // ROLE.
    if (!options.addUserFile.empty()) {
        // --plugin changes nothing here, and scripts may give it always.
        const int others = optionsGiven - 1 - (options.pluginPath.empty() ? 0 : 1);
        // "quorlax-host --add-user users.json alice viewer" counts one option and leaves two
        // arguments; adding --plugin keeps others at 0, adding --json makes it 1 and is refused.
        if (others > 0 || argc - optind != 2) {
            throw UsageError("--add-user FILE NAME ROLE takes the user's name and role "
                             "(viewer or operator) and no other option");
        }
        options.addUserName = argv[optind];
        options.addUserRole = argv[optind + 1];
        return options;
    }
    // The "+" in the option string stops parsing at the first plain argument, so an option after
    // it is also reported here as unexpected.
    if (optind < argc) {
        throw UsageError(std::string("unexpected argument \"") + argv[optind] + "\"");
    }
    checkScanOptions(options, optionsGiven);
    // It only asks another controller: an option beside it would be silently ignored.
    if (!options.alarmsUrl.empty() && optionsGiven > 1) {
        throw UsageError("--alarms asks a running controller and takes no other option");
    }
    if (options.eventsOnly && options.json) {
        throw UsageError("--events and --json cannot both be given");
    }
    // Left by --baud, --parity, --data-bits or --stop-bits without --rtu, through serialLine.
    if (options.rtu && options.rtu->device.empty()) {
        throw UsageError("--baud, --parity, --data-bits and --stop-bits need --rtu DEVICE");
    }
    if (options.rtu && options.tcp) {
        throw UsageError("--rtu and --tcp cannot both be given");
    }
    // The --site rules come before the --history rules, so a site run given --mqtt or --webhook is
    // told about the site file, not about --history.
    if (!options.sitePath.empty() && (options.rtu || options.tcp || options.slave ||
                                      !options.configPath.empty() || !options.workDir.empty() ||
                                      !options.writes.empty())) {
        throw UsageError("--site describes the lines and units itself: leave out --rtu, --tcp, "
                         "--slave, --config, --workdir and --write");
    }
    if (!options.sitePath.empty() && !options.mqttUrl.empty()) {
        throw UsageError("--mqtt is for one unit; a site names its broker in the site file's "
                         "\"mqtt\" member");
    }
    if (!options.sitePath.empty() && !options.webhookUrls.empty()) {
        throw UsageError("--webhook is for one unit; a site lists its receivers in the site "
                         "file's \"webhooks\" member");
    }
    if (!options.webhookUrls.empty() && options.historyPath.empty()) {
        throw UsageError("--webhook needs --history FILE: events wait there for the receiver, "
                         "and their numbers go on from there after a restart");
    }
    const bool snmpOption = !options.snmpListen.empty() || !options.snmpAgentx.empty() ||
                            !options.snmpTraps.empty() || !options.snmpInforms.empty() ||
                            !options.snmpCommunity.empty();
    if (!options.sitePath.empty() && snmpOption) {
        throw UsageError("--snmp, --snmp-agentx, --snmp-trap, --snmp-inform and "
                         "--snmp-community are for one unit; a site gives its SNMP settings in "
                         "the site file's \"snmp\" member");
    }
    if (!options.snmpInforms.empty() && options.historyPath.empty()) {
        throw UsageError("--snmp-inform needs --history FILE: informs wait there until they are "
                         "acknowledged, across restarts");
    }
    if (!options.mqttUrl.empty() && options.historyPath.empty()) {
        throw UsageError("--mqtt needs --history FILE: events wait there for the broker, and "
                         "their numbers go on from there after a restart");
    }
    return options;
}

// The ranges and defaults in this text repeat the parsers' bounds (31536000 is
// kLongestIntervalSeconds; 1 to 247, 1 to 600000, 5 to 8, 1 or 2), so a bound changed above must
// be changed here too.
std::string hostUsage()
{
    return R"(Usage: quorlax-host [OPTION]...
Loads the quorlax plug-in, creates one device, configures it and polls one
air-conditioning unit over Modbus. After each completed poll cycle it prints
the unit's signals, the alarms raised or cleared and the change reports.

Plug-in and configuration:
  --plugin FILE       plug-in to load (default: the quorlax.so built or
                      installed beside this program)
  --config FILE       the device's configuration object, a JSON file
  --workdir DIR       change to DIR before the device reads its settings; the
                      device looks for its signal-definition file under
                      DIR/ini/; alone, it uses DIR/config.json when there
                      is one. With neither --config nor --workdir, an
                      installed program reads /etc/quorlax/unit.json (PREFIX/
                      etc/quorlax/unit.json for a prefix other than /usr) in
                      its folder; in the build tree, examples/mode1. Given
                      none of --site, --config, --workdir, --rtu, --tcp,
                      --slave and --write, an installed program runs the site
                      file /etc/quorlax/site.json, as the service does.
  --data-id N         the device's data ID (default 1)

Polling:
  --interval SECONDS  start a poll cycle every SECONDS, 0 to 31536000
                      (fractions allowed; 0 = back to back; default 1)
  --cycles N          stop after N poll cycles, completed or failed
                      (default 0 = until interrupted; Ctrl-C prints the
                      statistics and ends); with --site, N cycles of each
                      unit
  --write ADDR=V      after the first completed cycle, write V to register
                      ADDR (I/O-control code 206); ADDR=V1,V2,... writes
                      several registers from ADDR (code 210). Then tells
                      whether the unit acknowledged, echoed something else
                      or did not answer; a write not acknowledged fails the
                      run. May be given more than once.

Transport (default: a simulated unit started inside this program on a free
loopback TCP port, so no hardware is needed):
  --rtu DEVICE        Modbus RTU on the serial device DEVICE
  --baud N            baud rate (default: the device's, 9600)
  --parity N|E|O      parity (default: the device's, N)
  --data-bits N       5 to 8 (default: the device's, 8)
  --stop-bits N       1 or 2 (default: the device's, 1)
  --tcp HOST[:PORT]   Modbus TCP (port 502 unless given); an IPv6 address as
                      [ADDRESS]:PORT, or as ADDRESS without a port
  --slave N           slave address, 1 to 247 (default: the device's own, 1
                      unless its configuration says otherwise)
  --timeout MS        response time-out in milliseconds, 1 to 600000 (default
                      500); it bounds the whole request
  --retries N         send a request that timed out or got a malformed reply
                      again, up to N times (0 to 100, default 2) before the
                      device hears of the failure; exception replies are not
                      sent again

A site of several units (see examples/site/site.json and the README):
  --site FILE         poll every unit of the site file FILE: a thread per
                      line, units on a line taking turns; prints as above
                      for each unit, and announces units disconnected and
                      connected again. SIGHUP re-reads FILE, SIGUSR1 prints
                      the statistics, SIGINT and SIGTERM end with status 0.
  --history FILE      store every completed cycle's record in the SQLite
                      file FILE, for one unit too (a site's default:
                      history.sqlite beside the site file); at start each
                      unit is handed its newest stored record (a site shows
                      it). Read it back with quorlax-history.
  --stats-every N     print the statistics every N seconds, besides at exit
                      and on SIGUSR1 (for one unit too: the site's table)
  --stats-json        statistics as one JSON object per line
  --http ADDR:PORT    serve the status page, the JSON API (/api/units) and
                      the metrics (/metrics) at ADDR:PORT (overrides the
                      site file's "http"); PORT alone listens on the
                      loopback address only, port 0 on any free port. The
                      address is printed: "quorlax-host: status page on
                      http://127.0.0.1:PORT/"

Publishing over MQTT (a site: the site file's "mqtt" member; see the README):
  --mqtt URL          publish the unit to the broker at mqtt://HOST[:PORT] or
                      mqtts://HOST[:PORT] under quorlax/HOSTNAME (this
                      machine's name), and take register writes from it (none
                      allowed: only a site file lists writable registers);
                      needs --history. A user name and password come from the
                      environment variables QUORLAX_MQTT_USER and
                      QUORLAX_MQTT_PASSWORD, never from the command line

Alarm events to webhooks (a site: the site file's "webhooks" list):
  --webhook URL       post every alarm raised or cleared, as the JSON text
                      MQTT publishes on the unit's events topic, to URL
                      (http:// or https://, checked against the system's
                      certificate authorities); events wait in the history
                      store until the receiver answers 2xx, tried again at
                      growing intervals; needs --history; may be given more
                      than once. A certificate authority file and a bearer
                      token file are named by the environment variables
                      QUORLAX_WEBHOOK_CA_FILE and QUORLAX_WEBHOOK_TOKEN_FILE,
                      never the token on the command line

SNMP (a site: the site file's "snmp" member, with SNMPv3 users; see the README
and QUORLAX-MIB):
  --snmp [ADDR:]PORT  serve QUORLAX-MIB on UDP ADDR:PORT with an agent of its
                      own (PORT alone: the loopback address only), SNMPv2c
                      GET, GETNEXT and GETBULK for --snmp-community; read-only
  --snmp-agentx SOCKET
                      serve QUORLAX-MIB as an AgentX subagent of the system's
                      snmpd, whose master agent listens at SOCKET (a path or
                      tcp:HOST:PORT); snmpd decides who may read it
  --snmp-trap HOST[:PORT]
                      send SNMPv2c traps of alarms raised and cleared and of
                      the unit lost and back to HOST (port 162 by default);
                      may be given more than once
  --snmp-inform HOST[:PORT]
                      the same as informs, sent again until acknowledged and
                      kept across restarts; needs --history
  --snmp-community NAME
                      the SNMPv2c community of --snmp, --snmp-trap and
                      --snmp-inform (no default)

Output:
  --json              print the document (I/O-control code 801) as it stands,
                      one line per completed cycle, instead of the table
  --events            a site's journal, as the service prints it: only what
                      happens (each unit's first reply, units disconnected
                      and connected again, alarms raised and cleared,
                      writes, failures) and every --stats-every seconds
                      (default 300) and at the end a one-line summary,
                      instead of every unit's table every cycle
  --trace             print every call between the device and the host, one
                      line each: "trace <dataId> <call> ...", on standard
                      output in order with the device's own lines and the
                      failures: the whole record of the run
  --quiet             only the chosen output and the failures: no device
                      lines, no start line, no statistics
  --verbose           the device's own lines in the table, where they happen
                      (with --json they stay on standard error)
  --scan              with --rtu DEVICE or --tcp HOST[:PORT]: find the units
                      of a line. Each slave address is asked the unit's
                      first read (registers 1 to 4; never a write) with a
                      short time-out (50 ms and three times what the
                      exchange takes on the wire, 116 ms at 9600 8N1; 200
                      ms over TCP; --timeout sets another), and the
                      addresses that answer are printed: like our unit
                      (the registers asked) or another device (an
                      exception). With --json one object. Then exit
  --scan-slaves FROM-TO
                      the slave addresses --scan tries, 1 to 247 (default
                      1-247; N alone for one)
  --scan-bauds B,B,...
                      the baud rates --scan tries on a serial line, each
                      in turn (default: --baud's, 9600)
  --alarms URL        print the active alarms of the controller running
                      with its web outlet at URL (http://HOST:PORT/, as it
                      prints its status page), one line per alarm: unit, ID,
                      name, value, limit (- for the unit's own alarms) and
                      since; then exit (1 when it cannot be asked, 2 for
                      a wrong URL)
  --add-user FILE NAME ROLE
                      add the user NAME with ROLE (viewer or operator) to
                      the web outlet's users file FILE (made when missing),
                      or replace the user of that name; the pass phrase
                      (8 to 1024 bytes) is read from the first line of
                      standard input and kept as an Argon2id hash; then exit
  -h, --help          print this help and exit
  --version           print the version and exit

Standard output carries the chosen output: the table, with the start lines,
the alarm, change-report and write lines, the units disconnected and
connected again and the statistics among it; or with --json one document
per line, and those other lines go to standard error. The device's own
lines ("rvSize is 0", ...) and failures go to standard error. Times are
ISO 8601 with the offset.

Exit status: 0 when done or stopped (Ctrl-C, SIGTERM); 1 when the run failed
(no poll cycle completed, a write not acknowledged); 2 for a wrong option,
configuration, signal-definition file, plug-in, serial device or a TCP name
that does not resolve.
)";
}
