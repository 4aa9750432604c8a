// quorlax-sim: the unit simulator as a program. See --help.

#include "sim/SimCommandLine.h"
#include "sim/Simulator.h"

#include <chrono>
#include <csignal>
#include <iomanip>
#include <sstream>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitRunTime = 1;

std::string start(Simulator& simulator, const SimCommand& command)
{
    switch (command.line) {
    case SimCommand::Line::Tcp:
        simulator.startTcp(command.host, command.port);
        // An IPv6 address goes in brackets so HOST:PORT stays readable.
        return (command.host.find(':') == std::string::npos ? command.host
                                                              : "[" + command.host + "]") +
               ":" + std::to_string(simulator.port());
    case SimCommand::Line::Rtu:
        simulator.startRtu(command.device, command.serial.baud, command.serial.parity,
                           command.serial.dataBits, command.serial.stopBits);
        return command.device;
    case SimCommand::Line::Pty:
        return simulator.openPty();
    case SimCommand::Line::None:
        break;
    }
    return {};
}

// The register SIGUSR1 sets to 1 and SIGUSR2 to 0 on every unit: the
// floor-water alarm, for timing an alarm from the unit to the operator.
constexpr int kSignalledAlarmRegister = 31;

void setSignalledAlarm(Simulator& simulator, const SimCommand& command, unsigned short value)
{
    simulator.unit().set(kSignalledAlarmRegister, value);
    for (int slave : command.options.moreSlaves) {
        if (InMemoryUnit* unit = simulator.unitAt(slave)) {
            unit->set(kSignalledAlarmRegister, value);
        }
    }
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ostringstream line;
    line << "quorlax-sim: register " << kSignalledAlarmRegister << " set to " << value << " at "
         << std::fixed << std::setprecision(6) << now << "\n";
    std::cerr << line.str() << std::flush;
}

// Waits for Ctrl-C or SIGTERM, or for the serving thread to give up;
// SIGUSR1 and SIGUSR2 raise and clear the signalled alarm meanwhile.
bool waitForSignal(const sigset_t& signals, Simulator& simulator, const SimCommand& command)
{
    const timespec tick{0, 200 * 1000 * 1000};
    while (simulator.running()) {
        const int signal = sigtimedwait(&signals, nullptr, &tick);
        if (signal == SIGUSR1 || signal == SIGUSR2) {
            setSignalledAlarm(simulator, command, signal == SIGUSR1 ? 1 : 0);
        } else if (signal > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    SimCommand command;
    try {
        command = parseSimCommand(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::cerr << "quorlax-sim: " << error.what() << std::endl;
        return kExitUsage;
    }
    if (command.help) {
        std::cout << simUsage();
        return 0;
    }
    if (command.version) {
        std::cout << "quorlax-sim " QUORLAX_VERSION << std::endl;
        return 0;
    }

    // Signals are taken by sigtimedwait below, never by a handler, and the
    // serving thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<Simulator> simulator;
    try {
        simulator = std::make_unique<Simulator>(command.options);
    } catch (const std::exception& error) {
        std::cerr << "quorlax-sim: " << error.what() << std::endl;
        return kExitUsage;
    }
    std::string where;
    try {
        where = start(*simulator, command);
    } catch (const std::exception& error) {
        std::cerr << "quorlax-sim: " << error.what() << std::endl;
        return kExitRunTime;
    }
    std::cout << where << std::endl;
    // One write: the line threads may already be saying something.
    std::cerr << ("quorlax-sim: unit " + std::to_string(command.options.slave) + ", scenario " +
                  command.options.scenario + ", serving " + where + "; Ctrl-C ends\n")
              << std::flush;

    if (!waitForSignal(signals, *simulator, command)) {
        std::cerr << "quorlax-sim: " << simulator->failure() << std::endl;
        return kExitRunTime;
    }
    simulator->stop();
    const FaultCounts faults = simulator->faultCounts();
    std::cerr << "quorlax-sim: faults injected: dropped " << faults.dropped << ", delayed "
              << faults.delayed << ", corrupted " << faults.corrupted << ", exceptions "
              << faults.exceptions << "; " << faults.requests << " requests" << std::endl;
    const LineEmulation& emulation = command.options.lineEmulation;
    if (emulation.on) {
        // What the frames took on the wire, for working out a master's use of the line.
        const std::uint64_t characters = simulator->wireCharacters();
        const double seconds =
            std::chrono::duration<double>(emulation.characterTime()).count() * characters;
        std::ostringstream line;
        line << "quorlax-sim: the line carried " << characters << " characters, "
             << std::fixed << std::setprecision(3) << seconds << " s at " << emulation.baud
             << " baud " << emulation.dataBits << emulation.parity << emulation.stopBits << "\n";
        std::cerr << line.str() << std::flush;
    }
    return 0;
}
