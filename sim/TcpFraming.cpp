#include "sim/TcpFraming.h"

namespace tcpframing {

long frameLength(const std::uint8_t* bytes, std::size_t available)
{
    constexpr std::size_t kLengthAt = 4;
    if (available < kLengthAt + 2) {
        return kIncomplete;
    }
    // The length field counts the unit identifier and the PDU after it.
    const std::size_t following = (static_cast<std::size_t>(bytes[kLengthAt]) << 8) | bytes[kLengthAt + 1];
    const std::size_t total = kLengthAt + 2 + following;
    if (following < 2 || total > kMaxFrameLength) {
        return kMalformed;
    }
    return available < total ? kIncomplete : static_cast<long>(total);
}

}  // namespace tcpframing
