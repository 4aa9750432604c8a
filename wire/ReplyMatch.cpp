/*
 * Builds the request PDUs for the three functions and checks a reply PDU against the request it
 * answers. It also gives RTU framing its checksum and the expected frame length from a frame's
 * first bytes. Each Request records the function, address and count that judgeReply and
 * rtuReplyLength later hold the reply to.
 */
#include "wire/ReplyMatch.h"

namespace modbusframe {

namespace {

// Modbus words go on the wire high byte first. For example, 0x0102 appends 01 then 02.
void appendWord(std::vector<std::uint8_t>& bytes, int word)
{
    bytes.push_back(static_cast<std::uint8_t>((word >> 8) & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(word & 0xff));
}

int wordAt(const std::uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

// The length of a reply's PDU when it is not an exception: function, byte
// count and registers for a read; function, address and value or count for a
// write.
constexpr std::size_t kWriteReplyLength = 5;

}  // namespace

Request readRequest(int start, int count)
{
    // For example, readRequest(100, 2) gives the PDU 03 00 64 00 02.
    Request request{kReadHoldingRegisters, start, count, {kReadHoldingRegisters}};
    appendWord(request.pdu, start);
    appendWord(request.pdu, count);
    return request;
}

Request writeRequest(int address, int value)
{
    Request request{kWriteSingleRegister, address, 1, {kWriteSingleRegister}};
    appendWord(request.pdu, address);
    appendWord(request.pdu, value);
    return request;
}

Request writeManyRequest(int start, const std::vector<unsigned short>& values)
{
    const int count = static_cast<int>(values.size());
    Request request{kWriteMultipleRegisters, start, count, {kWriteMultipleRegisters}};
    appendWord(request.pdu, start);
    appendWord(request.pdu, count);
    // The byte count that precedes the values. writeManyRequest(10, {1, 2}) gives 10 00 0A 00 02
    // 04 00 01 00 02.
    request.pdu.push_back(static_cast<std::uint8_t>(count * 2));
    for (const unsigned short value : values) {
        appendWord(request.pdu, value);
    }
    return request;
}

ModbusAnswer malformed(const std::string& what)
{
    return ModbusAnswer::failed(FailureKind::MalformedReply, what);
}

// The checks run in order: empty, then exception, then function, then the function's own layout.
// The first one that fails names the fault.
ModbusAnswer judgeReply(const Request& request, const std::uint8_t* pdu, std::size_t length)
{
    if (length == 0) {
        return malformed("empty");
    }
    const int function = pdu[0];
    // An exception reply carries the request's function with 0x80 set (0x83 for a read) and
    // exactly one code byte.
    if (function == (request.function | kExceptionFlag)) {
        if (length != 2) {
            return malformed("exception of " + std::to_string(length) + " bytes");
        }
        return ModbusAnswer::exception(pdu[1]);
    }
    if (function != request.function) {
        return malformed("function " + std::to_string(function) + " to a request with function " +
                         std::to_string(request.function));
    }
    if (function == kReadHoldingRegisters) {
        // A one-byte reply has no byte count; 0 stands in so the comparison below fails, instead
        // of reading past the reply.
        const std::size_t byteCount = length >= 2 ? pdu[1] : 0;
        if (byteCount != static_cast<std::size_t>(request.count) * 2) {
            return malformed(std::to_string(byteCount) + " bytes of registers for " +
                             std::to_string(request.count) + " registers asked for");
        }
        // For 2 registers the byte count must be 4 and the PDU 6 bytes long: function, count and 4
        // data bytes.
        if (length != 2 + byteCount) {
            return malformed(std::to_string(length - 2) + " bytes of registers where the reply says " +
                             std::to_string(byteCount));
        }
        std::vector<unsigned short> registers;
        for (std::size_t at = 2; at < length; at += 2) {
            registers.push_back(static_cast<unsigned short>(wordAt(pdu + at)));
        }
        return ModbusAnswer::success(std::move(registers));
    }
    // A write reply is the function code, the address word and the value or count word: 5 bytes.
    if (length != kWriteReplyLength) {
        return malformed(std::to_string(length) + " bytes for a write reply of " +
                         std::to_string(kWriteReplyLength));
    }
    const int address = wordAt(pdu + 1);
    if (address != request.address) {
        return malformed("echoes address " + std::to_string(address) + " for a write to " +
                         std::to_string(request.address));
    }
    const auto echoed = static_cast<unsigned short>(wordAt(pdu + 3));
    // A single write yields its echoed value, and a multiple write yields 16 and the echoed count.
    // This matches the shapes checkedShape expects: 1 and 2 registers.
    if (function == kWriteSingleRegister) {
        return ModbusAnswer::success({echoed});
    }
    return ModbusAnswer::success({static_cast<unsigned short>(kWriteMultipleRegisters), echoed});
}

// The Modbus CRC-16 starts from 0xffff and shifts each byte out low bit first with the reflected
// polynomial 0xa001.
std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length)
{
    std::uint16_t crc = 0xffff;
    for (std::size_t at = 0; at < length; ++at) {
        crc ^= bytes[at];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xa001)
                                 : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// Only the first bytes are needed: the function code at index 1, and for a read the byte count at
// index 2.
int rtuReplyLength(const Request& request, const std::uint8_t* bytes, std::size_t have)
{
    // Address, function, ..., two checksum bytes.
    constexpr int kFraming = 4;
    if (have < 2) {
        return 0;
    }
    const int function = bytes[1];
    if (function == (request.function | kExceptionFlag)) {
        // Address, function, exception code and two checksum bytes: 5 bytes.
        return kFraming + 1;
    }
    if (function != request.function) {
        return -1;
    }
    if (function == kReadHoldingRegisters) {
        // A read answered with byte count 4 is 4 + 1 + 4 = 9 bytes long.
        return have < 3 ? 0 : kFraming + 1 + bytes[2];
    }
    // A write reply is the address, the 5-byte PDU and the checksum: 4 + 5 - 1 = 8 bytes.
    return kFraming + static_cast<int>(kWriteReplyLength) - 1;
}

}  // namespace modbusframe
