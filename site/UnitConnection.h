#pragma once
// The way to the unit: a serial line, a TCP connection, or by default a
// simulated unit started inside the host on a free loopback TCP port.

#include "site/HostOptions.h"
#include "wire/LibmodbusTransport.h"

#include <memory>
#include <string>

class SPModbus;
class Simulator;

class UnitConnection {
public:
    // Settings the options leave open come from the configured device.
    // Throws InputError (serial device) or RunError (TCP, simulator).
    static UnitConnection open(const HostOptions& options, const SPModbus& device);

    UnitConnection(UnitConnection&&) noexcept;
    ~UnitConnection();

    ModbusTransport& transport() { return *transport_; }
    const std::string& description() const { return description_; }
    // Why the first connection failed; empty when it was made. The
    // transport then connects again at each request, with a back-off.
    const std::string& connectFailure() const { return connectFailure_; }

private:
    UnitConnection() = default;

    // Declared first so it stops last, after the transport has hung up.
    std::unique_ptr<Simulator> simulator_;
    std::unique_ptr<LibmodbusTransport> transport_;
    std::string description_;
    std::string connectFailure_;
};
