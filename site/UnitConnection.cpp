/*
 * Opens the way to the unit in one of three ways. A configured serial line comes first, then a TCP
 * address; with neither, a simulated unit is started on a loopback port and reached over TCP. Each
 * path fills the transport and a description for messages.
 */
#include "site/UnitConnection.h"

#include "host/SPModbus.h"
#include "wire/HostError.h"

#include "sim/Simulator.h"

#include <algorithm>

namespace {

// Any parity other than even or odd, including none, maps to 'N'.
char parityLetter(EnumParity parity)
{
    switch (parity) {
    case ParityEven: return 'E';
    case ParityOdd: return 'O';
    default: return 'N';
    }
}

const char* const kLoopback = "127.0.0.1";

}  // namespace

UnitConnection::UnitConnection(UnitConnection&&) noexcept = default;
UnitConnection::~UnitConnection() = default;

UnitConnection UnitConnection::open(const HostOptions& options, const SPModbus& device)
{
    UnitConnection connection;
    // A serial line wins when both serial and TCP are set.
    if (options.rtu) {
        const SerialLine& line = *options.rtu;
        // Each line setting the options leave empty falls back to the device's configured value.
        connection.transport_ = std::make_unique<LibmodbusTransport>(LibmodbusTransport::openRtu(
            line.device, line.baud.value_or(device.baudRate_),
            line.parity.value_or(parityLetter(device.parity_)),
            line.dataBits.value_or(device.dataBits_), line.stopBits.value_or(device.stopBits_),
            options.timeoutMs));
        connection.description_ = connection.transport_->description();
        return connection;
    }
    if (options.tcp) {
        // Passing connectFailure_ lets the open record why the first attempt failed.
        connection.transport_ = std::make_unique<LibmodbusTransport>(
            LibmodbusTransport::openTcp(options.tcp->host, options.tcp->port, options.timeoutMs,
                                        &connection.connectFailure_));
        connection.description_ = connection.transport_->description();
        return connection;
    }
    SimulatorOptions simulated;
    simulated.slave = options.slave.value_or(device.slaveAddress_);
    simulated.scenario = "demo";
    // The demo moves faster than the polls, so a short run shows it moving.
    simulated.stepMs = std::clamp(static_cast<int>(options.intervalSeconds * 1000 / 2), 100, 1000);
    try {
        connection.simulator_ = std::make_unique<Simulator>(simulated);
        // Port 0 lets the simulator pick a free port, which is read back below.
        connection.simulator_->startTcp(kLoopback, 0);
    } catch (const std::exception& error) {
        throw RunError(std::string("cannot start the simulated unit: ") + error.what());
    }
    const int port = connection.simulator_->port();
    // This open passes no failure pointer, unlike the configured TCP path.
    connection.transport_ = std::make_unique<LibmodbusTransport>(
        LibmodbusTransport::openTcp(kLoopback, port, options.timeoutMs));
    connection.description_ =
        "the simulated unit on TCP " + std::string(kLoopback) + ":" + std::to_string(port);
    return connection;
}
