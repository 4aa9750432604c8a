#pragma once
// A unit that lives in memory: holding registers 1 to 65 answering reads
// and writes, with switches to drop replies or echo a wrong value. Used by
// tests, benches and demos, and as the register store of the simulator.

#include "wire/ModbusTransport.h"

#include <cstddef>
#include <map>
#include <mutex>

class InMemoryUnit : public ModbusTransport {
public:
    static constexpr int kFirstRegister = 1;
    static constexpr int kLastRegister = 65;

    InMemoryUnit();

    ModbusAnswer readRegisters(int slave, int start, int count) override;
    ModbusAnswer writeRegister(int slave, int address, int value) override;
    ModbusAnswer writeRegisters(int slave, int start,
                                const std::vector<unsigned short>& values) override;

    // False when the register is outside the unit's map.
    bool set(int address, unsigned short value);
    unsigned short get(int address) const;
    static bool holds(int address) { return address >= kFirstRegister && address <= kLastRegister; }

    // The next `count` requests get no reply (a "timeout").
    void dropNextReplies(std::size_t count);
    // Writes are stored but acknowledged with a value that differs from
    // what was written (for a single write) or the count plus one.
    void setWrongEcho(bool on);
    std::size_t requestCount() const;

private:
    bool consumeDrop();

    mutable std::mutex mutex_;
    std::map<int, unsigned short> registers_;
    std::size_t dropsLeft_ = 0;
    bool wrongEcho_ = false;
    std::size_t requests_ = 0;
};
