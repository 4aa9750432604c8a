#pragma once
// A unit reached over a serial line (RTU) or TCP, the link made and kept by
// libmodbus. Every request is carried out at once and waits for its reply
// up to the time-out, which bounds the whole exchange. The reply is received
// and matched to its request here (ReplyReceiver.h), so a stray frame is
// never taken for data; the value or count a write echoes is what the
// device gets to judge.

#include "wire/LineSettings.h"
#include "wire/ModbusTransport.h"
#include "wire/ReconnectBackoff.h"
#include "wire/ReplyMatch.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct _modbus;

class LibmodbusTransport : public ModbusTransport {
public:
    // Throws InputError when the serial device cannot be opened.
    static LibmodbusTransport openRtu(const std::string& device, int baud, char parity,
                                      int dataBits, int stopBits, int timeoutMs);
    // Throws InputError when the name does not resolve. When no connection
    // can be made: throws RunError, or with `connectFailure` says why there
    // and gives a transport that connects (with a back-off) at each request.
    static LibmodbusTransport openTcp(const std::string& host, int port, int timeoutMs,
                                      std::string* connectFailure = nullptr);

    LibmodbusTransport(LibmodbusTransport&& other) noexcept;
    LibmodbusTransport& operator=(LibmodbusTransport&&) = delete;
    ~LibmodbusTransport() override;

    ModbusAnswer readRegisters(int slave, int start, int count) override;
    ModbusAnswer writeRegister(int slave, int address, int value) override;
    ModbusAnswer writeRegisters(int slave, int start,
                                const std::vector<unsigned short>& values) override;

    // The guard time after each reply and the wait after a TCP connection
    // is made (the time-out is the one given when opening).
    void setPauses(int guardMs, int connectDelayMs);

    // "RTU /dev/ttyUSB0 9600 8N1" or "TCP 127.0.0.1:502".
    const std::string& description() const { return description_; }

    // The answer of a request whose libmodbus call failed with `error`.
    static ModbusAnswer failureOf(int error);
    // Its words: "timeout", "exception 2", "bad CRC", ...
    static std::string failureReason(int error);

private:
    LibmodbusTransport(_modbus* context, std::string description, bool serial, int timeoutMs,
                       int quietMs);

    // Readies the link for a request to `slave`; false with the reason
    // when the link is down and cannot be made again.
    bool prepare(int slave, std::string& notConnected);
    ModbusAnswer failed(int error);
    // Sends a request and gives the answer of the reply that matches it.
    ModbusAnswer exchange(int slave, const modbusframe::Request& request);
    // Holds the next request back until the guard time or the wait after
    // connecting has passed; false when a stop is requested meanwhile.
    bool waitForQuietLine();

    using Clock = std::chrono::steady_clock;

    _modbus* context_;
    std::string description_;
    bool serial_;
    int timeoutMs_;
    int quietMs_;  // serial: the silence that ends a frame
    bool linkLost_ = false;
    ReconnectBackoff backoff_;
    // Serial: the last exchange failed, so the line must fall quiet first.
    bool lineDirty_ = false;
    // Serial: the slave whose request just timed out with not one byte
    // back, -1 when the last failure was another.
    int silentSlave_ = -1;
    // Serial: the last request sent (address onwards, no checksum) and the
    // frame that answered it, empty when it got no good answer.
    std::vector<std::uint8_t> lastRequest_;
    std::vector<std::uint8_t> lastReply_;
    std::uint16_t transactionId_ = 0;
    int guardMs_ = 0;
    int connectDelayMs_ = 0;
    Clock::time_point connectedAt_{};
    // The earliest the next request may be sent.
    Clock::time_point quietUntil_{};
};
