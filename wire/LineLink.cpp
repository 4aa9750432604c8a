/*
 * Keeps the settings of one line and makes its LibmodbusTransport only when needed. Each read or
 * write first calls open(), which builds the transport if there is none. After a failure, open()
 * answers NotConnected with the last failure text until the back-off allows another try. useSerial
 * and useTcp store new settings and drop the transport, so the next request opens with them.
 * openNow tries at once regardless of the back-off and lets an InputError through to the caller.
 */
#include "wire/LineLink.h"

#include "wire/HostError.h"
#include "wire/LibmodbusTransport.h"

#include <utility>

LineLink::LineLink(LineKind kind, SerialSettings serial, TcpSettings tcp, LineTiming timing)
    : kind_(kind), serial_(std::move(serial)), tcp_(std::move(tcp)), timing_(timing)
{
}

LineLink::~LineLink() = default;

void LineLink::useSerial(SerialSettings serial)
{
    // Only the transport is dropped; the back-off state stays, so a wait after an earlier failure
    // still applies to the next open.
    serial_ = std::move(serial);
    reset();
}

void LineLink::useTcp(TcpSettings tcp)
{
    tcp_ = std::move(tcp);
    reset();
}

std::string LineLink::description() const
{
    if (kind_ == LineKind::Serial) {
        return "RTU " + serial_.device + " " + std::to_string(serial_.baud) + " " +
               std::to_string(serial_.dataBits) + serial_.parity + std::to_string(serial_.stopBits);
    }
    // A colon marks an IPv6 literal, which is bracketed as in "TCP [::1]:502", the same form the
    // transport gives itself.
    const bool v6 = tcp_.host.find(':') != std::string::npos;
    return "TCP " + (v6 ? "[" + tcp_.host + "]" : tcp_.host) + ":" + std::to_string(tcp_.port);
}

void LineLink::attempt()
{
    // The transport is built in a local, so transport_ stays empty when openRtu or openTcp throws.
    std::unique_ptr<LibmodbusTransport> transport;
    if (kind_ == LineKind::Serial) {
        transport = std::make_unique<LibmodbusTransport>(
            LibmodbusTransport::openRtu(serial_.device, serial_.baud, serial_.parity,
                                        serial_.dataBits, serial_.stopBits, timing_.timeoutMs));
        transport->setPauses(timing_.guardMs, 0);
    } else {
        // Without a connectFailure argument, openTcp throws RunError when no connection can be
        // made, so the failure reaches the callers' catch blocks instead of leaving a transport
        // that reconnects by itself.
        transport = std::make_unique<LibmodbusTransport>(
            LibmodbusTransport::openTcp(tcp_.host, tcp_.port, timing_.timeoutMs));
        transport->setPauses(timing_.guardMs, timing_.connectDelayMs);
    }
    transport_ = std::move(transport);
}

void LineLink::openNow()
{
    // An open link is kept; otherwise the back-off time is not consulted here.
    if (transport_) {
        return;
    }
    try {
        attempt();
    } catch (const InputError& error) {
        openFailure_ = error.what();
        backoff_.failed();
        throw;
    } catch (const std::exception& error) {
        openFailure_ = error.what();
        backoff_.failed();
        return;
    }
    openFailure_.clear();
    backoff_.succeeded();
}

bool LineLink::open()
{
    if (transport_) {
        return true;
    }
    // While the back-off runs, no attempt is made, and openFailure_ keeps the text of the last
    // failed attempt for the NotConnected answers.
    if (std::chrono::steady_clock::now() < backoff_.nextAttempt()) {
        return false;  // the last failure still stands
    }
    try {
        attempt();
    } catch (const std::exception& error) {
        openFailure_ = error.what();
        backoff_.failed();
        return false;
    }
    openFailure_.clear();
    backoff_.succeeded();
    return true;
}

void LineLink::reset() { transport_.reset(); }

ModbusAnswer LineLink::readRegisters(int slave, int start, int count)
{
    if (!open()) {
        return ModbusAnswer::failed(FailureKind::NotConnected, openFailure_);
    }
    return transport_->readRegisters(slave, start, count);
}

ModbusAnswer LineLink::writeRegister(int slave, int address, int value)
{
    if (!open()) {
        return ModbusAnswer::failed(FailureKind::NotConnected, openFailure_);
    }
    return transport_->writeRegister(slave, address, value);
}

ModbusAnswer LineLink::writeRegisters(int slave, int start,
                                      const std::vector<unsigned short>& values)
{
    if (!open()) {
        return ModbusAnswer::failed(FailureKind::NotConnected, openFailure_);
    }
    return transport_->writeRegisters(slave, start, values);
}
