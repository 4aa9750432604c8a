#pragma once
// Puts the unit's answer on the wire. libmodbus builds every reply frame
// (header, transaction number, checksum) from the request it answers, as
// its own test server does; to send what the unit answers rather than what
// the request asked, the request is handed over rewritten to say so.

#include "sim/RequestFrame.h"

#include <cstdint>
#include <modbus.h>
#include <vector>

namespace wire {

// Reply to a read with `values`, element 0 being register `request.start`.
int replyRegisters(modbus_t* context, const std::uint8_t* frame, int length,
                   const RegisterRequest& request, const std::vector<unsigned short>& values);

// Reply to a write with the unit's echo: the value for a single write, the
// count for a multiple write (which may differ from what was written).
int replyEcho(modbus_t* context, const std::uint8_t* frame, int length, int headerLength,
              const RegisterRequest& request, unsigned short echo);

int replyException(modbus_t* context, const std::uint8_t* frame, int code);

// The reply the unit would give, damaged as noise or a faulty unit damages
// it: on a serial line its checksum is wrong; over TCP, which has none, its
// function code is not the request's. Written straight to the line.
int replyDamaged(modbus_t* context, const std::uint8_t* frame, bool serialLine,
                 const RegisterRequest& request, const std::vector<unsigned short>& registers);

}  // namespace wire
