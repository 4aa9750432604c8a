/*
 * Turns the quorlax-sim arguments into a SimCommand: which line to serve and the SimulatorOptions
 * for the unit, or a request for help or the version. parseSimCommand walks the arguments once and
 * sends each option that takes a value to a setter in a table. The helpers above check each
 * value's form and range and throw UsageError naming the option. After the walk, checks that need
 * the whole command run: a line was chosen, serial settings are not given with --tcp, each
 * per-unit registers file has its unit, and dependent options have what they need.
 */
#include "sim/SimCommandLine.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>

namespace {

// Parses base 10 with std::stol and accepts only when every character was used. "12x" stops after
// 2 and is refused, and an empty text is refused before the range check. A number too big for long
// throws inside stol, so it is reported as not a whole number rather than as out of range. A
// leading plus sign or leading whitespace is consumed by stol and accepted.
int wholeNumber(const std::string& option, const std::string& text, long lowest, long highest)
{
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.empty() || used != text.size()) {
        throw UsageError(option + ": \"" + text + "\" is not a whole number");
    }
    // The range is checked on the long before narrowing. Every caller's bounds fit in int, so the
    // cast below keeps the value.
    if (value < lowest || value > highest) {
        throw UsageError(option + ": " + text + " is outside " + std::to_string(lowest) + " to " +
                         std::to_string(highest));
    }
    return static_cast<int>(value);
}

// Milliseconds as a decimal number ("3.5"), from 0 to `highest`.
double milliseconds(const std::string& option, const std::string& text, double highest)
{
    std::size_t used = 0;
    double value = -1;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // NaN fails both comparisons, so "nan" is refused along with negatives and values over the
    // limit. "inf" fails the upper bound.
    if (text.empty() || used != text.size() || !(value >= 0 && value <= highest)) {
        throw UsageError(option + ": \"" + text + "\" is not a number of milliseconds from 0 to " +
                         std::to_string(static_cast<long>(highest)));
    }
    return value;
}

// A share from 0 to 1, as a decimal number ("0.05").
double rate(const std::string& option, const std::string& text)
{
    std::size_t used = 0;
    double value = -1;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // These are the same form checks as milliseconds(). "0.05" passes, "5%" stops after the 5 and
    // fails, and "1.5" is over 1.
    if (text.empty() || used != text.size() || !(value >= 0 && value <= 1)) {
        throw UsageError(option + ": \"" + text + "\" is not a rate from 0 to 1");
    }
    return value;
}

void setTcp(SimCommand& command, const std::string& text)
{
    // The split is at the last colon. "[::1]:1502" gives host ::1 and port 1502, and a bare "1502"
    // keeps the default host. An IPv6 address without brackets is also split at its last colon,
    // and its tail is taken as the port.
    const auto colon = text.rfind(':');
    std::string port = text;
    if (colon != std::string::npos) {
        command.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (command.host.size() > 2 && command.host.front() == '[' && command.host.back() == ']') {
            command.host = command.host.substr(1, command.host.size() - 2);  // [::1]:1502
        }
        if (command.host.empty()) {
            throw UsageError("--tcp: \"" + text + "\" has no host before the colon");
        }
    }
    // Port 0 is accepted; the usage text says it picks a free port.
    command.port = wholeNumber("--tcp", port, 0, 65535);
}

void chooseLine(SimCommand& command, SimCommand::Line line, const std::string& option)
{
    // Any second line option is refused, even the same one repeated, such as --tcp given twice.
    if (command.line != SimCommand::Line::None) {
        throw UsageError(option + ": give only one of --tcp, --rtu and --pty");
    }
    command.line = line;
}

char parity(const std::string& text)
{
    // Only the capital letters are accepted, and the returned char is that letter.
    if (text == "N" || text == "E" || text == "O") {
        return text.front();
    }
    throw UsageError("--parity: \"" + text + "\" is not N, E or O");
}

}  // namespace

// Returns the fixed --help text, which the program prints as it stands.
const char* simUsage()
{
    return R"(Usage: quorlax-sim LINE [OPTIONS]
A precision air-conditioning unit that answers Modbus requests: holding
registers 1 to 65 as the unit's poll chain reads them; a read outside them
gets exception 2 (illegal data address). Writes are stored and echoed.

Line (exactly one):
  --tcp [HOST:]PORT     Modbus TCP on HOST (default 127.0.0.1) and PORT;
                        port 0 picks a free one
  --rtu DEVICE          Modbus RTU on the serial port DEVICE
  --pty                 Modbus RTU on a new pseudo-terminal
The first line on standard output is where a master connects: HOST:PORT,
DEVICE, or the pseudo-terminal path a master opens as its serial port.

TCP connections (--tcp):
  --max-connections N   masters served at once, 1 to 1000 (default 16); one
                        more is disconnected as soon as it connects
  --idle-timeout SECONDS
                        a master that sends no whole request for this long is
                        disconnected, 0 to 86400, 0 = never (default 300)

Serial settings (--rtu, and --pty with --line-speed):
  --baud N              baud rate (default 9600)
  --parity N|E|O        parity (default N)
  --data-bits N         data bits, 5 to 8 (default 8)
  --stop-bits 1|2       stop bits (default 1)
  --line-speed          the line runs at the speed of these settings, as a
                        real line does: each byte takes its character time
                        (start bit, data bits, parity, stop bits at the baud
                        rate; 1.04 ms at 9600 8N1), a reply starts once the
                        request has fully arrived and the turnaround has
                        passed, and one frame is on the line at a time (the
                        units of --slave N,N,... share it)
  --turnaround-ms MS    with --line-speed: the units' pause from the end of
                        a request to the start of the reply, 0 to 10000, in
                        milliseconds (fractions allowed; default 3.5
                        character times, 3.65 ms at 9600 8N1)

The unit:
  --slave N[,N...]      the unit's address, 1 to 247 (default 1); several
                        addresses serve several units on one line, each with
                        its own registers (a multi-drop line). Over TCP it
                        also answers the addresses 0 and 255; on a serial
                        line 0 is a broadcast: writes stored, no reply
  --registers [N=]FILE  starting register values (with N=, only for the unit
                        at address N; may be given per unit): a JSON object from register
                        number ("22") or record field name ("return_air_temp")
                        to the value; -32768 to 32767 for return_air_temp (22)
                        and supply_air_temp (24), 0 to 65535 for the others
  --scenario demo|static
                        demo (default): temperatures and humidities wander
                        within realistic bounds, compressor, heater and
                        humidifier switch, heartbeat and run times count, and
                        now and then an alarm rises and clears; writing 85 to
                        register 13 switches the unit off, 170 on again.
                        static: the registers keep their values (defaults,
                        then the file, then writes)
  --random-start N      start value of the demo's random generator (default 1);
                        the same value gives the same run
  --step-ms MS          the demo moves the unit every MS milliseconds (default 1000)

Faults, for tests:
  --drop-every N        no reply to every Nth request addressed to the unit
                        (N from 1)
  --drop-rate P         no reply to a share P (0 to 1) of the requests, at random
  --delay-ms MS         wait MS milliseconds before every reply
  --delay-rate P        with --delay-ms: only a share P of the replies waits
  --delay-slave N       with --delay-ms: only the replies of the unit at N wait
                        (a slow unit among quick ones on one line)
  --corrupt-rate P      a share P of the replies is sent damaged: a wrong
                        checksum on a serial line, a wrong function code over TCP
  --fault-seed N        start value of the random faults' generator (default 1);
                        the same value and requests give the same faults
  --exception-at REG    any request covering register REG (1 to 65535) gets
                        exception 2
  --bad-echo            writes are stored but echoed wrongly: a single write
                        echoes the value plus 1, a multiple write the count plus 1
At the end it prints on standard error the faults injected and the requests
received, and with --line-speed the characters the line carried both ways and
the time they take at its speed.

  --help, -h            this text
  --version             the version

SIGUSR1 raises the floor-water alarm of every unit (register 31 set to 1),
SIGUSR2 clears it; each says on standard error when it was set ("quorlax-sim:
register 31 set to 1 at SECONDS", since 1970), for timing an alarm's way to
the operator.

Ctrl-C or SIGTERM ends it. Exit status: 0 when ended so, 2 for a wrong
command line or registers file, 1 when the line cannot be opened or is lost.
)";
}

namespace {

// "--slave 1" or "--slave 1,2,3": several units on one line.
void setSlaves(SimulatorOptions& options, const std::string& text)
{
    // "1,2,3" makes 1 the main unit and 2 and 3 further units. An empty part, as in "1,,2" or a
    // trailing comma, reaches wholeNumber as an empty text and is refused. A later --slave
    // replaces the whole earlier list, because both fields are overwritten.
    std::vector<int> slaves;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        // With no comma left, comma - start is huge, and substr simply takes the rest of the text.
        const int slave = wholeNumber("--slave", text.substr(start, comma - start), 1, 247);
        if (std::find(slaves.begin(), slaves.end(), slave) != slaves.end()) {
            throw UsageError("--slave: address " + std::to_string(slave) + " is given twice");
        }
        slaves.push_back(slave);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    options.slave = slaves.front();
    options.moreSlaves.assign(slaves.begin() + 1, slaves.end());
}

// Refuses what the line would silently ignore: serial settings over TCP,
// and starting registers for a slave the line does not serve.
void checkUsed(const SimCommand& command, const std::vector<std::string>& serialOptions)
{
    // --pty may take serial settings without --line-speed, and --rtu always may, so only TCP is
    // refused. The message names the first serial option given.
    if (command.line == SimCommand::Line::Tcp && !serialOptions.empty()) {
        throw UsageError(serialOptions.front() + " is a serial setting; --tcp has none");
    }
    const SimulatorOptions& options = command.options;
    // served only feeds the error message, listing the addresses in --slave's order.
    std::string served = std::to_string(options.slave);
    for (int slave : options.moreSlaves) {
        served += "," + std::to_string(slave);
    }
    for (const auto& [slave, file] : options.slaveRegistersFiles) {
        if (slave != options.slave && std::find(options.moreSlaves.begin(),
                                                options.moreSlaves.end(),
                                                slave) == options.moreSlaves.end()) {
            throw UsageError("--registers: " + std::to_string(slave) + "=" + file +
                             " is for slave " + std::to_string(slave) +
                             ", which is not served (--slave " + served + ")");
        }
    }
}

// "--registers FILE" for every unit, "--registers 2=FILE" for the unit at 2.
void setRegisters(SimulatorOptions& options, const std::string& text)
{
    // Only digits followed by '=' select a unit. "2=units.json" gives unit 2 that file, while
    // "=x.json" or "dir=a/x.json" is a file for every unit. The number is checked for 1 to 247 but
    // not yet against --slave; checkUsed does that after all arguments are read. Giving the same
    // form twice keeps the later file.
    const auto equals = text.find('=');
    if (equals != std::string::npos && equals > 0 &&
        text.find_first_not_of("0123456789") == equals) {
        const int slave = wholeNumber("--registers", text.substr(0, equals), 1, 247);
        options.slaveRegistersFiles[slave] = text.substr(equals + 1);
        return;
    }
    options.registersFile = text;
}

}  // namespace

SimCommand parseSimCommand(const std::vector<std::string>& arguments)
{
    SimCommand command;
    SimulatorOptions& options = command.options;
    // Only the first entry is used, to name the option in the --tcp error.
    std::vector<std::string> serialOptions;  // in the order given
    using Setter = std::function<void(const std::string&)>;
    // Each option that takes a value maps to a setter that checks and stores it, and serial
    // settings also record their name for checkUsed. Line options go through chooseLine first, so
    // a second line option fails before its value is parsed.
    const std::map<std::string, Setter> withValue = {
        {"--tcp", [&](const std::string& v) { chooseLine(command, SimCommand::Line::Tcp, "--tcp"); setTcp(command, v); }},
        {"--rtu", [&](const std::string& v) { chooseLine(command, SimCommand::Line::Rtu, "--rtu"); command.device = v; }},
        {"--baud", [&](const std::string& v) { command.serial.baud = wholeNumber("--baud", v, 50, 4000000); serialOptions.push_back("--baud"); }},
        {"--parity", [&](const std::string& v) { command.serial.parity = parity(v); serialOptions.push_back("--parity"); }},
        {"--data-bits", [&](const std::string& v) { command.serial.dataBits = wholeNumber("--data-bits", v, 5, 8); serialOptions.push_back("--data-bits"); }},
        {"--stop-bits", [&](const std::string& v) { command.serial.stopBits = wholeNumber("--stop-bits", v, 1, 2); serialOptions.push_back("--stop-bits"); }},
        {"--slave", [&](const std::string& v) { setSlaves(options, v); }},
        {"--registers", [&](const std::string& v) { setRegisters(options, v); }},
        {"--scenario", [&](const std::string& v) {
             // Only the two scenario names are accepted; the simulator's own option check refuses
             // any other as well.
             if (v != "demo" && v != "static") {
                 throw UsageError("--scenario: \"" + v + "\" is not demo or static");
             }
             options.scenario = v;
         }},
        {"--random-start", [&](const std::string& v) { options.randomStart = static_cast<unsigned>(wholeNumber("--random-start", v, 0, 2147483647)); }},
        {"--step-ms", [&](const std::string& v) { options.stepMs = wholeNumber("--step-ms", v, 1, 3600000); }},
        {"--drop-every", [&](const std::string& v) { options.dropEvery = wholeNumber("--drop-every", v, 1, 2147483647); }},
        {"--delay-ms", [&](const std::string& v) { options.delayMs = wholeNumber("--delay-ms", v, 0, 600000); }},
        {"--delay-slave", [&](const std::string& v) { options.delaySlave = wholeNumber("--delay-slave", v, 1, 247); }},
        {"--exception-at", [&](const std::string& v) { options.exceptionAt = wholeNumber("--exception-at", v, 1, 65535); }},
        {"--drop-rate", [&](const std::string& v) { options.dropRate = rate("--drop-rate", v); }},
        {"--delay-rate", [&](const std::string& v) { options.delayRate = rate("--delay-rate", v); }},
        {"--corrupt-rate", [&](const std::string& v) { options.corruptRate = rate("--corrupt-rate", v); }},
        {"--fault-seed", [&](const std::string& v) { options.faultSeed = static_cast<unsigned>(wholeNumber("--fault-seed", v, 0, 2147483647)); }},
        {"--max-connections", [&](const std::string& v) { options.connectionLimits.maxConnections = wholeNumber("--max-connections", v, 1, 1000); }},
        {"--turnaround-ms", [&](const std::string& v) { options.lineEmulation.turnaroundMs = milliseconds("--turnaround-ms", v, 10000); serialOptions.push_back("--turnaround-ms"); }},
        {"--idle-timeout", [&](const std::string& v) { options.connectionLimits.idleTimeoutMs = 1000 * wholeNumber("--idle-timeout", v, 0, 86400); }},
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // --help and --version return at once, so later arguments are not checked. An earlier bad
        // option has already thrown by the time they are reached.
        if (argument == "--help" || argument == "-h") {
            command.help = true;
            return command;
        }
        if (argument == "--version") {
            command.version = true;
            return command;
        }
        // Options without a value are matched whole, before the '=' split. "--pty=1" is therefore
        // none of them and is reported as unknown.
        if (argument == "--pty") {
            chooseLine(command, SimCommand::Line::Pty, "--pty");
            continue;
        }
        if (argument == "--line-speed") {
            options.lineEmulation.on = true;
            // --line-speed counts as a serial option, so it is refused with --tcp.
            serialOptions.push_back("--line-speed");
            continue;
        }
        if (argument == "--bad-echo") {
            options.badEcho = true;
            continue;
        }
        std::string name = argument;
        std::string value;
        bool hasValue = false;
        const auto equals = argument.find('=');
        // "--baud=19200" carries its value after the first '='. The value may itself contain '=',
        // as in "--registers=2=b.json".
        if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            hasValue = true;
        }
        const auto setter = withValue.find(name);
        if (setter == withValue.end()) {
            throw UsageError("unknown option \"" + argument + "\" (see --help)");
        }
        // Otherwise the next argument is the value, whatever it looks like. "--slave --tcp" takes
        // "--tcp" as the address and fails there.
        if (!hasValue) {
            if (i + 1 >= arguments.size()) {
                throw UsageError(name + " needs a value");
            }
            value = arguments[++i];
        }
        setter->second(value);
    }
    if (command.line == SimCommand::Line::None) {
        throw UsageError("choose a line: --tcp [HOST:]PORT, --rtu DEVICE or --pty");
    }
    // This runs after every option is read, so the order on the command line does not matter; for
    // example, --registers 2=FILE may come before --slave 1,2.
    checkUsed(command, serialOptions);
    // A delayMs of 0, given or not, counts as no delay, so --delay-ms 0 with --delay-slave is
    // refused too.
    if (options.delaySlave != 0 && options.delayMs == 0) {
        throw UsageError("--delay-slave needs --delay-ms");
    }
    LineEmulation& emulation = options.lineEmulation;
    // milliseconds() only returns values from 0 up, so any --turnaround-ms given without
    // --line-speed is refused here.
    if (!emulation.on && emulation.turnaroundMs >= 0) {
        throw UsageError("--turnaround-ms needs --line-speed");
    }
    // The serial settings are copied into the emulation last, so --baud and the others may come
    // before or after --line-speed. They set the character times the emulated wire uses.
    emulation.baud = command.serial.baud;
    emulation.parity = command.serial.parity;
    emulation.dataBits = command.serial.dataBits;
    emulation.stopBits = command.serial.stopBits;
    return command;
}
