#pragma once
// The host's I/O-control request codes this device handles itself. The two
// write codes double as the poll states that await the unit's acknowledgement.

namespace iocontrol {

constexpr int kWriteRegister = 206;
constexpr int kWriteRegisters = 210;
constexpr int kJsonRequest = 310;
constexpr int kJsonRequestByMode = 320;
constexpr int kDocumentText = 801;
constexpr int kDocumentAddress = 803;

// What the unit echoes first in its answer to a multiple-register write
// (the Modbus function code).
constexpr unsigned short kWriteRegistersFunction = 16;

}  // namespace iocontrol
