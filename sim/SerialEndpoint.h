#pragma once
// Modbus RTU on a serial line: a real port opened by libmodbus, or the
// master side of a pseudo-terminal the simulator opened itself.

#include "sim/Endpoint.h"

#include <modbus.h>
#include <string>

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

    void watch(std::vector<pollfd>& descriptors) override;
    void serve(const std::vector<pollfd>& descriptors, RequestHandler& handler) override;

private:
    modbus_t* context_ = nullptr;
    std::string device_;
    int line_ = -1;
    // The pseudo-terminal's two sides when serving one, else -1.
    int ownedMaster_ = -1;
    int heldSlave_ = -1;
};
