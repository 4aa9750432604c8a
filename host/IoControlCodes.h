#pragma once
// The I/O-control request codes a host sends the device. The two write
// codes double as the device's poll states that await the unit's
// acknowledgement.

namespace iocontrol {

constexpr int kWriteRegister = 206;
constexpr int kWriteRegisters = 210;
constexpr int kJsonRequest = 310;
constexpr int kJsonRequestByMode = 320;
constexpr int kDocumentText = 801;
constexpr int kDocumentAddress = 803;
// Any code the device does not know answers the last write's result; the
// host asks with this one.
constexpr int kWriteResult = 802;

// What the unit echoes first in its answer to a multiple-register write
// (the Modbus function code).
constexpr unsigned short kWriteRegistersFunction = 16;

}  // namespace iocontrol
