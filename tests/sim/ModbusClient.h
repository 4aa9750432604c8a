#pragma once
// A libmodbus master for the simulator tests: the real library on the real
// wire, with the raw request calls for looking at what the unit echoes.

#include <cstdint>
#include <modbus.h>
#include <string>
#include <vector>

class ModbusClient {
public:
    // Over TCP to 127.0.0.1:port.
    static ModbusClient tcp(int port, int slave = 1);
    // Over RTU at 9600 8N1 on a serial device (a pseudo-terminal in the tests).
    static ModbusClient rtu(const std::string& device, int slave = 1);

    ModbusClient(ModbusClient&& other) noexcept;
    ModbusClient(const ModbusClient&) = delete;
    ~ModbusClient();

    void setTimeoutMs(int ms);
    void setSlave(int slave);

    // The registers, or an empty vector; error() then tells why.
    std::vector<std::uint16_t> read(int start, int count);
    // Sends a single write (function 6) or a multiple write (16) and returns
    // the words of the reply after the address: the echoed value, or the
    // echoed count. Empty when there is no reply or an exception.
    std::vector<std::uint16_t> writeEcho(int address, std::uint16_t value);
    std::vector<std::uint16_t> writeManyEcho(int start, const std::vector<std::uint16_t>& values);
    // Sends any function code with the given data bytes; returns the
    // exception code of the reply, 0 for a normal reply, -1 for none.
    int exceptionTo(int function, const std::vector<std::uint8_t>& data);

    int error() const { return error_; }  // errno of the last failure, 0 after success

private:
    explicit ModbusClient(modbus_t* context);
    // Connects `context` (freed when that fails) and addresses `slave`.
    static ModbusClient connected(modbus_t* context, int slave, const std::string& where);
    std::vector<std::uint16_t> confirmWrite(const std::vector<std::uint8_t>& request);

    modbus_t* context_;
    int error_ = 0;
};
