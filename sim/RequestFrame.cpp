/*
 * Decodes the three register functions a unit answers from a raw request frame. The unit id is the
 * last header byte and the function code follows it. The start, the count and any values are
 * big-endian words after the function code. Any other function, or data too short for its fields,
 * leaves kind or wellFormed at their defaults so the handler can refuse the request.
 */
#include "sim/RequestFrame.h"

#include <modbus.h>

namespace {

int word(const std::uint8_t* bytes, int at)
{
    // Modbus words are big-endian: bytes 0x00 0x16 give 22.
    return (bytes[at] << 8) | bytes[at + 1];
}

}  // namespace

RegisterRequest parseRequest(const std::uint8_t* frame, int length, int headerLength)
{
    RegisterRequest request;
    // Too short for a function code: the defaults are returned.
    if (length < headerLength + 1) {
        return request;
    }
    // With libmodbus's header lengths, this is the address byte of an RTU frame (length 1) and the
    // unit identifier at the end of a TCP header (length 7).
    request.unitId = frame[headerLength - 1];
    request.function = frame[headerLength];
    const int data = headerLength + 1;
    const int dataLength = length - data;

    switch (request.function) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
        request.kind = RequestKind::ReadRegisters;
        if (dataLength >= 4) {
            request.start = word(frame, data);
            request.count = word(frame, data + 2);
            // The count must be 1 to MODBUS_MAX_READ_REGISTERS; a frame with too little data stays
            // not well formed.
            request.wellFormed = request.count >= 1 && request.count <= MODBUS_MAX_READ_REGISTERS;
        }
        break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        request.kind = RequestKind::WriteRegister;
        if (dataLength >= 4) {
            request.start = word(frame, data);
            request.count = 1;
            request.values.push_back(static_cast<unsigned short>(word(frame, data + 2)));
            request.wellFormed = true;
        }
        break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        request.kind = RequestKind::WriteRegisters;
        if (dataLength >= 5) {
            request.start = word(frame, data);
            request.count = word(frame, data + 2);
            // The byte count follows the start and count words.
            const int byteCount = frame[data + 4];
            // Example: a count of 2 needs a byte count of 4 and at least 9 data bytes.
            request.wellFormed = request.count >= 1 &&
                                 request.count <= MODBUS_MAX_WRITE_REGISTERS &&
                                 byteCount == 2 * request.count &&
                                 dataLength >= 5 + byteCount;
            // Values are read only once the frame is known to hold them all, so no read goes past
            // its end.
            for (int i = 0; request.wellFormed && i < request.count; ++i) {
                request.values.push_back(static_cast<unsigned short>(word(frame, data + 5 + 2 * i)));
            }
        }
        break;
    default:
        break;
    }
    return request;
}
