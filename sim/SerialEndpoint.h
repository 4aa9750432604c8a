#pragma once
// Modbus RTU on a serial line: a real port opened by libmodbus, or the
// master side of a pseudo-terminal the simulator opened itself.

#include "sim/Endpoint.h"
#include "sim/LineEmulation.h"

#include <modbus.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SerialSettings {
    int baud = 9600;
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;
};

class PseudoTerminal;

class SerialEndpoint : public Endpoint {
public:
    // Opens and sets up the port; throws std::runtime_error naming it.
    SerialEndpoint(const std::string& device, const SerialSettings& settings, int slave);
    // Serves the master side of `terminal`, which it keeps open.
    SerialEndpoint(PseudoTerminal terminal, int slave);
    ~SerialEndpoint() override;
    SerialEndpoint(const SerialEndpoint&) = delete;
    SerialEndpoint& operator=(const SerialEndpoint&) = delete;

    // Several units on this line: frames for every address are taken in
    // and handed on (libmodbus keeps only those for one address).
    void acceptAllAddresses() { allAddresses_ = true; }
    // Requests and replies take the time the wire would give them
    // (LineEmulation.h); `waitUntil` paces the reply's bytes. Throws
    // std::runtime_error when the reply pipe cannot be made.
    void emulate(const LineEmulation& emulation, EmulatedWire::WaitUntil waitUntil,
                 std::atomic<std::uint64_t>& characters);

    void watch(std::vector<pollfd>& descriptors) override;
    void serve(const std::vector<pollfd>& descriptors, RequestHandler& handler) override;

private:
    void serveAllAddresses(RequestHandler& handler);
    // Emulated line: puts what the handler answered on the line, paced.
    void sendReplyPaced();
    // Emulated line on its own pseudo-terminal: whether the master set the
    // line's speed and stop bits; at others a real line garbles every frame.
    bool masterMatchesLine() const;

    modbus_t* context_ = nullptr;
    bool allAddresses_ = false;
    std::vector<std::uint8_t> pending_;  // bytes of a frame not yet complete
    std::chrono::steady_clock::time_point lastByte_{};
    std::string device_;
    int line_ = -1;
    // The pseudo-terminal's two sides when serving one, else -1.
    int ownedMaster_ = -1;
    int heldSlave_ = -1;
    // Emulated line: libmodbus writes replies into this pipe, and the
    // wire hands them on to the line at its own speed.
    std::unique_ptr<EmulatedWire> wire_;
    LineEmulation emulation_;
    int replyRead_ = -1;
    int replyWrite_ = -1;
};
