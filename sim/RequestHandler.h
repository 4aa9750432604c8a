#pragma once
// Answers one received request: filters on the unit's address, applies the
// faults asked for, lets the in-memory unit carry the request out and puts
// its answer on the wire.

#include "sim/FaultInjection.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

    // Further units on the same line, by slave address: each answers for
    // itself, with its own registers.
    void serveAlso(const std::map<int, std::unique_ptr<InMemoryUnit>>& units);
    void countFaultsIn(std::shared_ptr<FaultCounts> counts) { counts_ = std::move(counts); }

private:
    bool addressedToUs(int unitId, bool serialLine) const;
    InMemoryUnit& unitFor(int unitId);

    InMemoryUnit& unit_;
    int slave_;
    int delaySlave_;
    FaultInjection faults_;
    std::function<bool(int)> pause_;
    std::map<int, InMemoryUnit*> moreUnits_;
    std::shared_ptr<FaultCounts> counts_;
};
