#pragma once
// Where one Modbus TCP request ends in the bytes a connection has sent so
// far, read from its header (transaction, protocol, length, unit), so a
// request arriving in pieces is gathered without waiting on the socket.

#include <cstddef>
#include <cstdint>

namespace tcpframing {

constexpr std::size_t kHeaderLength = 7;      // MBAP header, unit identifier included
constexpr std::size_t kMaxFrameLength = 260;  // the protocol's largest TCP frame

// Outcome for the bytes at the front of a connection's buffer.
constexpr long kIncomplete = 0;  // wait for more bytes
constexpr long kMalformed = -1;  // the length field cannot be Modbus: drop the connection

// The length of the complete frame at the front of `bytes`, or one of the
// outcomes above. A frame carries at least the unit and the function code.
long frameLength(const std::uint8_t* bytes, std::size_t available);

}  // namespace tcpframing
