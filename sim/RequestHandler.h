#pragma once
// Answers one received request: filters on the unit's address, applies the
// faults asked for, lets the in-memory unit carry the request out and puts
// its answer on the wire.

#include "sim/FaultInjection.h"

#include <cstdint>
#include <functional>
#include <modbus.h>

class InMemoryUnit;
struct SimulatorOptions;

class RequestHandler {
public:
    // `pause(ms)` waits before a reply and returns false when the simulator is stopping.
    RequestHandler(InMemoryUnit& unit, const SimulatorOptions& options,
                   std::function<bool(int)> pause);

    // `serialLine`: on a serial line address 0 is a broadcast (writes stored,
    // no reply); over TCP the unit also answers the addresses 0 and 255,
    // which clients use for "the device at this IP address".
    void handle(modbus_t* context, const std::uint8_t* frame, int length, bool serialLine);

private:
    bool addressedToUs(int unitId, bool serialLine) const;

    InMemoryUnit& unit_;
    int slave_;
    FaultInjection faults_;
    std::function<bool(int)> pause_;
};
