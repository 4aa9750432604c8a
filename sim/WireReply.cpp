#include "sim/WireReply.h"

#include "wire/ReplyMatch.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unistd.h>

namespace {

struct MappingFree {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};
using Mapping = std::unique_ptr<modbus_mapping_t, MappingFree>;

// Holding registers start .. start + count - 1 and nothing else: just
// enough for libmodbus to build the reply from.
Mapping registerWindow(int start, int count)
{
    return Mapping(modbus_mapping_new_start_address(0, 0, 0, 0, static_cast<unsigned>(start),
                                                    static_cast<unsigned>(count), 0, 0));
}

void putWord(std::uint8_t* bytes, int at, unsigned value)
{
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Room for the largest frame plus the registers an echo may add.
using FrameBuffer = std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH + 2 * MODBUS_MAX_WRITE_REGISTERS>;

}  // namespace

namespace wire {

int replyRegisters(modbus_t* context, const std::uint8_t* frame, int length,
                   const RegisterRequest& request, const std::vector<unsigned short>& values)
{
    const Mapping window = registerWindow(request.start, static_cast<int>(values.size()));
    if (!window) {
        return -1;
    }
    std::copy(values.begin(), values.end(), window->tab_registers);
    return modbus_reply(context, frame, length, window.get());
}

int replyEcho(modbus_t* context, const std::uint8_t* frame, int length, int headerLength,
              const RegisterRequest& request, unsigned short echo)
{
    FrameBuffer rewritten{};
    std::copy(frame, frame + length, rewritten.begin());
    const int data = headerLength + 1;
    int rewrittenLength = length;
    int windowSize = 1;

    if (request.kind == RequestKind::WriteRegister) {
        // A single write is answered by repeating the request: repeat the echo instead.
        putWord(rewritten.data(), data + 2, echo);
    } else {
        // The reply to a multiple write carries the request's count; make the
        // request say the echoed count, with as many values (zeros past the
        // written ones), so libmodbus accepts and answers it. The unit echoes
        // the count or the count plus one of a write within its 65 registers,
        // so the clamp to the protocol's limits never bites.
        const int echoed = std::clamp<int>(echo, 1, MODBUS_MAX_WRITE_REGISTERS);
        const int trailer = length - (data + 5 + 2 * request.count);  // RTU checksum
        putWord(rewritten.data(), data + 2, static_cast<unsigned>(echoed));
        rewritten[static_cast<std::size_t>(data + 4)] = static_cast<std::uint8_t>(2 * echoed);
        const auto valuesEnd = rewritten.begin() + data + 5 + 2 * echoed;
        std::fill(rewritten.begin() + data + 5 + 2 * std::min(echoed, request.count), valuesEnd + trailer, 0);
        rewrittenLength = data + 5 + 2 * echoed + trailer;
        windowSize = echoed;
    }
    const Mapping window = registerWindow(request.start, windowSize);
    if (!window) {
        return -1;
    }
    return modbus_reply(context, rewritten.data(), rewrittenLength, window.get());
}

int replyException(modbus_t* context, const std::uint8_t* frame, int code)
{
    const int headerLength = modbus_get_header_length(context);
    const std::uint8_t function = frame[headerLength];
    if (function < modbusframe::kExceptionFlag) {
        return modbus_reply_exception(context, frame, static_cast<unsigned>(code));
    }
    // A code with the exception flag already set names no function (such
    // codes mark exception replies). The reply keeps the code, flag and
    // all, where libmodbus would add 0x80 and lose the flag in the carry.
    std::vector<std::uint8_t> adu;
    if (headerLength == 1) {
        adu = {frame[0], function, static_cast<std::uint8_t>(code)};
        const std::uint16_t crc = modbusframe::crc16(adu.data(), adu.size());
        adu.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        adu.push_back(static_cast<std::uint8_t>(crc >> 8));
    } else {
        adu = {frame[0], frame[1], 0, 0, 0, 3, frame[6], function, static_cast<std::uint8_t>(code)};
    }
    return static_cast<int>(::write(modbus_get_socket(context), adu.data(), adu.size()));
}

int replyDamaged(modbus_t* context, const std::uint8_t* frame, bool serialLine,
                 const RegisterRequest& request, const std::vector<unsigned short>& registers)
{
    // The protocol data unit the unit answers with: for a read the
    // registers, for a single write the echoed value, for a multiple write
    // the echoed count (the unit's answer holds address and value or count).
    std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(request.function)};
    const auto word = [&pdu](unsigned value) {
        pdu.push_back(static_cast<std::uint8_t>(value >> 8));
        pdu.push_back(static_cast<std::uint8_t>(value & 0xFF));
    };
    if (request.kind == RequestKind::ReadRegisters) {
        pdu.push_back(static_cast<std::uint8_t>(2 * registers.size()));
        for (unsigned short value : registers) {
            word(value);
        }
    } else {
        word(static_cast<unsigned>(request.start));
        word(request.kind == RequestKind::WriteRegister ? registers.at(0) : registers.at(1));
    }

    std::vector<std::uint8_t> adu;
    if (serialLine) {
        adu.push_back(static_cast<std::uint8_t>(request.unitId));
        adu.insert(adu.end(), pdu.begin(), pdu.end());
        const std::uint16_t crc = modbusframe::crc16(adu.data(), adu.size()) ^ 0xFFFF;
        adu.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        adu.push_back(static_cast<std::uint8_t>(crc >> 8));
    } else {
        pdu[0] ^= 0x01;  // another function
        const std::size_t follows = pdu.size() + 1;
        adu = {frame[0], frame[1], 0, 0, static_cast<std::uint8_t>(follows >> 8),
               static_cast<std::uint8_t>(follows & 0xFF), frame[6]};
        adu.insert(adu.end(), pdu.begin(), pdu.end());
    }
    return static_cast<int>(::write(modbus_get_socket(context), adu.data(), adu.size()));
}

}  // namespace wire
