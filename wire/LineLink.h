#pragma once
// A line's way to its units, and the one place a connection to a unit is
// opened: when first needed, and again after it was lost (a TCP gateway
// that dropped the connection, a USB serial adapter unplugged and plugged
// back). An open that failed is tried again only after a back-off
// (ReconnectBackoff), so a dead unit is not hammered; until then requests
// are answered "not connected" at once. Only the line's thread uses it.

#include "wire/LineSettings.h"
#include "wire/ModbusTransport.h"
#include "wire/ReconnectBackoff.h"

#include <chrono>
#include <memory>
#include <string>

class LineLink : public ModbusTransport {
public:
    // A serial or TCP line (a simulated one is reached over TCP, see useTcp).
    LineLink(LineKind kind, SerialSettings serial, TcpSettings tcp, LineTiming timing);
    ~LineLink() override;

    ModbusAnswer readRegisters(int slave, int start, int count) override;
    ModbusAnswer writeRegister(int slave, int address, int value) override;
    ModbusAnswer writeRegisters(int slave, int start,
                                const std::vector<unsigned short>& values) override;

    // Before the first request: where the line goes.
    void useSerial(SerialSettings serial);
    void useTcp(TcpSettings tcp);

    // Opens the link now. Throws InputError when the input names something
    // that cannot be used (a serial device that cannot be opened, a host
    // name that does not resolve); a unit that cannot be reached is no
    // such fault: openFailure() then says why, and requests try again.
    void openNow();
    // Closes the link; the next request opens it again.
    void reset();
    bool isOpen() const { return transport_ != nullptr; }
    // Why the last open failed, empty when it did not.
    const std::string& openFailure() const { return openFailure_; }
    // When a closed link may be opened again (the back-off after a failure).
    std::chrono::steady_clock::time_point nextOpenAt() const { return backoff_.nextAttempt(); }
    // "RTU /dev/ttyUSB0 9600 8N1" or "TCP 127.0.0.1:502".
    std::string description() const;

private:
    bool open();
    void attempt();

    LineKind kind_;
    SerialSettings serial_;
    TcpSettings tcp_;
    LineTiming timing_;
    std::unique_ptr<ModbusTransport> transport_;
    ReconnectBackoff backoff_;
    std::string openFailure_;
};
