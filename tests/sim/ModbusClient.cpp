/*
 * Wraps a libmodbus context for the simulator tests. The static tcp and rtu factories create a
 * context and pass it to connected, which either connects it or frees it and throws, so a
 * ModbusClient only ever exists with a live connection. Reads go through the library's read call.
 * Writes and arbitrary function codes are sent as raw requests and their replies decoded by hand,
 * so tests see exactly what the unit echoed. Each call stores errno of its failure in error_, or 0
 * on success.
 */
#include "ModbusClient.h"

#include <cerrno>
#include <stdexcept>

ModbusClient ModbusClient::tcp(int port, int slave)
{
    return connected(modbus_new_tcp("127.0.0.1", port), slave, "127.0.0.1");
}

ModbusClient ModbusClient::connected(modbus_t* context, int slave, const std::string& where)
{
    if (context == nullptr || modbus_connect(context) != 0) {
        // errno is saved before modbus_free, which could overwrite it.
        const int error = errno;
        // No client owns the context yet, so it is released here before throwing.
        modbus_free(context);
        throw std::runtime_error("cannot connect to " + where + ": " + modbus_strerror(error));
    }
    ModbusClient client(context);
    client.setSlave(slave);
    return client;
}

ModbusClient ModbusClient::rtu(const std::string& device, int slave)
{
    return connected(modbus_new_rtu(device.c_str(), 9600, 'N', 8, 1), slave, device);
}

ModbusClient::ModbusClient(modbus_t* context) : context_(context)
{
    // Every client starts with a one-second response timeout.
    setTimeoutMs(1000);
}

ModbusClient::ModbusClient(ModbusClient&& other) noexcept
    : context_(other.context_), error_(other.error_)
{
    // Nulling the moved-from context keeps its destructor from closing and freeing the same
    // context twice.
    other.context_ = nullptr;
}

ModbusClient::~ModbusClient()
{
    if (context_ != nullptr) {
        modbus_close(context_);
        modbus_free(context_);
    }
}

void ModbusClient::setTimeoutMs(int ms)
{
    // Milliseconds are split into seconds and microseconds, for example 1500 into 1 s and 500000
    // µs.
    modbus_set_response_timeout(context_, static_cast<std::uint32_t>(ms / 1000),
                                static_cast<std::uint32_t>(ms % 1000) * 1000);
}

void ModbusClient::setSlave(int slave)
{
    modbus_set_slave(context_, slave);
}

std::vector<std::uint16_t> ModbusClient::read(int start, int count)
{
    std::vector<std::uint16_t> values(static_cast<std::size_t>(count));
    // A short read counts as failure just like an error return.
    if (modbus_read_registers(context_, start, count, values.data()) != count) {
        error_ = errno;
        // Flushing drops leftover bytes so a late reply is not mistaken for the answer to the next
        // request.
        modbus_flush(context_);
        return {};
    }
    error_ = 0;
    return values;
}

std::vector<std::uint16_t> ModbusClient::confirmWrite(const std::vector<std::uint8_t>& request)
{
    if (modbus_send_raw_request(context_, request.data(), static_cast<int>(request.size())) < 0) {
        error_ = errno;
        return {};
    }
    std::uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
    const int length = modbus_receive_confirmation(context_, reply);
    if (length < 0) {
        error_ = errno;
        modbus_flush(context_);
        return {};
    }
    // The header length depends on the backend, so reply[header] is the function code for both TCP
    // and RTU.
    const int header = modbus_get_header_length(context_);
    if (reply[header] & 0x80) {
        // An exception reply sets bit 7 of the function code and puts the exception code in the
        // next byte. Adding MODBUS_ENOBASE gives the same error number libmodbus uses for that
        // exception.
        error_ = MODBUS_ENOBASE + reply[header + 1];  // as libmodbus reports an exception
        return {};
    }
    error_ = 0;
    // Function, address (2 bytes), then the echoed word.
    return {static_cast<std::uint16_t>((reply[header + 3] << 8) | reply[header + 4])};
}

std::vector<std::uint16_t> ModbusClient::writeEcho(int address, std::uint16_t value)
{
    const int slave = modbus_get_slave(context_);
    // A raw request starts with the slave byte and the function code. libmodbus adds the transport
    // framing itself.
    return confirmWrite({static_cast<std::uint8_t>(slave), MODBUS_FC_WRITE_SINGLE_REGISTER,
                         static_cast<std::uint8_t>(address >> 8),
                         static_cast<std::uint8_t>(address & 0xFF),
                         static_cast<std::uint8_t>(value >> 8),
                         static_cast<std::uint8_t>(value & 0xFF)});
}

std::vector<std::uint16_t> ModbusClient::writeManyEcho(int start,
                                                       const std::vector<std::uint16_t>& values)
{
    const int slave = modbus_get_slave(context_);
    const auto count = values.size();
    // After the count comes a byte count of two per value, for example 3 values give count 0x0003
    // and byte count 6.
    std::vector<std::uint8_t> request = {
        static_cast<std::uint8_t>(slave), MODBUS_FC_WRITE_MULTIPLE_REGISTERS,
        static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start & 0xFF),
        static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count & 0xFF),
        static_cast<std::uint8_t>(2 * count)};
    for (auto value : values) {
        request.push_back(static_cast<std::uint8_t>(value >> 8));
        request.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    return confirmWrite(request);
}

int ModbusClient::exceptionTo(int function, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> request = {static_cast<std::uint8_t>(modbus_get_slave(context_)),
                                         static_cast<std::uint8_t>(function)};
    request.insert(request.end(), data.begin(), data.end());
    if (modbus_send_raw_request(context_, request.data(), static_cast<int>(request.size())) < 0) {
        error_ = errno;
        return -1;
    }
    std::uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
    if (modbus_receive_confirmation(context_, reply) < 0) {
        error_ = errno;
        modbus_flush(context_);
        return -1;
    }
    error_ = 0;
    const int header = modbus_get_header_length(context_);
    // Returns the exception code when bit 7 of the function byte is set, otherwise 0 for a normal
    // reply.
    return (reply[header] & 0x80) != 0 ? reply[header + 1] : 0;
}
