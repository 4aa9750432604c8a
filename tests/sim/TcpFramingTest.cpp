// Where a Modbus TCP request ends, from its header, for requests that
// arrive whole, in pieces, back to back, or with a length no request has.

#include "sim/TcpFraming.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Read holding registers 1..4 of unit 1, transaction 0x0102.
const Bytes kReadFrame = {0x01, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x04};

Bytes withLengthField(int following)
{
    Bytes frame = kReadFrame;
    frame[4] = static_cast<std::uint8_t>(following >> 8);
    frame[5] = static_cast<std::uint8_t>(following & 0xFF);
    return frame;
}

struct Case {
    const char* name;
    Bytes bytes;
    long expected;
};

class TcpFraming : public testing::TestWithParam<Case> {};

TEST_P(TcpFraming, FindsTheEndOfTheFirstRequest)
{
    const Case& c = GetParam();
    EXPECT_EQ(tcpframing::frameLength(c.bytes.data(), c.bytes.size()), c.expected);
}

Bytes twoRequests()
{
    Bytes bytes = kReadFrame;
    bytes.insert(bytes.end(), kReadFrame.begin(), kReadFrame.end());
    return bytes;
}

Bytes largestFrame()
{
    // The unit and a PDU of 253 bytes.
    Bytes frame = withLengthField(254);
    frame.resize(260, 0);
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TcpFraming,
    testing::Values(
        Case{"Nothing", {}, tcpframing::kIncomplete},
        Case{"HalfAHeader", Bytes(kReadFrame.begin(), kReadFrame.begin() + 5), tcpframing::kIncomplete},
        Case{"HeaderOnly", Bytes(kReadFrame.begin(), kReadFrame.begin() + 7), tcpframing::kIncomplete},
        Case{"OneByteShort", Bytes(kReadFrame.begin(), kReadFrame.end() - 1), tcpframing::kIncomplete},
        Case{"Whole", kReadFrame, 12},
        Case{"TwoBackToBack", twoRequests(), 12},
        Case{"LargestFrame", largestFrame(), 260},
        Case{"LengthZero", withLengthField(0), tcpframing::kMalformed},
        Case{"UnitWithoutFunction", withLengthField(1), tcpframing::kMalformed},
        Case{"LongerThanAnyFrame", withLengthField(255), tcpframing::kMalformed},
        Case{"LengthFieldAllOnes", withLengthField(0xFFFF), tcpframing::kMalformed}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
