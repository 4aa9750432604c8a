#pragma once
// What a Modbus master checks before it takes a reply for the answer to its
// request: the function, the byte count against the registers asked for,
// and for a write the echoed address. A reply that fails a check is a
// malformed reply: an error for the device, never data. The frames of each
// transport (TCP header, RTU address and checksum) are checked by the
// transport; this is what both share.

#include "wire/ModbusTransport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace modbusframe {

constexpr int kReadHoldingRegisters = 3;
constexpr int kWriteSingleRegister = 6;
constexpr int kWriteMultipleRegisters = 16;
constexpr int kExceptionFlag = 0x80;

// A request as it goes on the wire: its protocol data unit (function code,
// then data) and what its reply must say.
struct Request {
    int function = 0;
    int address = 0;  // start register or register written
    int count = 0;    // registers read or written
    std::vector<std::uint8_t> pdu;
};

Request readRequest(int start, int count);
Request writeRequest(int address, int value);
Request writeManyRequest(int start, const std::vector<unsigned short>& values);

// The failure of a reply that does not answer the request; the statistics
// count failures that start with these words.
ModbusAnswer malformed(const std::string& what);

// Judges the protocol data unit of a reply (function code onwards) that the
// transport has framed and addressed correctly. A read gives the registers,
// a single write the echoed value, a multiple write 16 and the echoed count
// (the device judges value and count; the address must be the one written).
ModbusAnswer judgeReply(const Request& request, const std::uint8_t* pdu, std::size_t length);

// The Modbus RTU checksum of `length` bytes, low byte first on the wire.
std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length);

// The whole length of an RTU reply (address to checksum) from its first
// bytes: 0 when more bytes are needed to tell, -1 when the function code is
// not one a reply to `request` can have.
int rtuReplyLength(const Request& request, const std::uint8_t* bytes, std::size_t have);

}  // namespace modbusframe
