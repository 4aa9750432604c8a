#pragma once
// How a controller reaches a unit: an in-memory register table, a serial
// line or a TCP connection all answer the same three requests.

#include <string>
#include <vector>

struct ModbusAnswer {
    bool ok = false;
    // Read: the registers. Single write: the echoed value.
    // Multiple write: 16 (the function code) and the echoed count.
    std::vector<unsigned short> registers;
    // Why it failed, one word or a short phrase ("timeout", "exception 2").
    std::string error;

    static ModbusAnswer success(std::vector<unsigned short> registers)
    {
        return ModbusAnswer{true, std::move(registers), {}};
    }
    static ModbusAnswer failure(std::string reason)
    {
        return ModbusAnswer{false, {}, std::move(reason)};
    }
};

class ModbusTransport {
public:
    virtual ~ModbusTransport() = default;
    virtual ModbusAnswer readRegisters(int slave, int start, int count) = 0;
    virtual ModbusAnswer writeRegister(int slave, int address, int value) = 0;
    virtual ModbusAnswer writeRegisters(int slave, int start,
                                        const std::vector<unsigned short>& values) = 0;
};
