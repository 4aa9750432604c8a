#pragma once
// What a received Modbus request asks for, read from the frame libmodbus
// hands over (header, function code, data; the RTU checksum already checked).

#include <cstdint>
#include <vector>

enum class RequestKind { ReadRegisters, WriteRegister, WriteRegisters, Unsupported };

struct RegisterRequest {
    int unitId = 0;
    int function = 0;
    RequestKind kind = RequestKind::Unsupported;
    int start = 0;
    int count = 0;
    std::vector<unsigned short> values;  // what a write stores
    bool wellFormed = false;             // counts within Modbus limits and consistent
};

RegisterRequest parseRequest(const std::uint8_t* frame, int length, int headerLength);
