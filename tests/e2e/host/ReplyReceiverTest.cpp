// The longest reply an RTU read can get, read whole off the line; and the
// silence an RTU reply must be followed by before it is taken.

#include "wire/ReplyReceiver.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The serial line's far end: sends `bytes` and stays open, silent.
ModbusAnswer rtuAnswerTo(const modbusframe::Request& request, std::vector<std::uint8_t> bytes)
{
    const std::uint16_t crc = modbusframe::crc16(bytes.data(), bytes.size());
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    EXPECT_EQ(::write(ends[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const Received received = receiveRtuReply(ends[1], 1, request, Deadline(300), 5);
    ::close(ends[0]);
    ::close(ends[1]);
    return received.answer;
}

TEST(RtuReplyReceiver, TheLongestReplyIsRead)
{
    // 125 registers: 250 bytes, the most one reply carries.
    std::vector<std::uint8_t> reply = {1, 3, 250};
    reply.resize(reply.size() + 250, 0x8c);
    const ModbusAnswer answer = rtuAnswerTo(modbusframe::readRequest(1, 125), reply);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.registers.size(), 125u);
    EXPECT_EQ(answer.registers.front(), 0x8c8c);
}

std::vector<std::uint8_t> withCrc(std::vector<std::uint8_t> bytes)
{
    const std::uint16_t crc = modbusframe::crc16(bytes.data(), bytes.size());
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

struct FollowedFrame {
    const char* name;
    int quietMs;             // the line's silence after a frame
    bool repeatsPrevious;    // the frame is the line's previous reply again
    int followsAfterMs;      // another frame comes this long after; -1: none
    const char* failure;     // "" when the frame is taken
};

class RtuReplyFollowed : public testing::TestWithParam<FollowedFrame> {};

// One register read; the frame holds 0x1234, and another follows (the real
// answer behind a stale copy, or a stray frame) after a gap.
TEST_P(RtuReplyFollowed, IsTakenOnlyAfterTheSilenceItsKindNeeds)
{
    const FollowedFrame& c = GetParam();
    const std::vector<std::uint8_t> first = withCrc({1, 3, 2, 0x12, 0x34});
    const std::vector<std::uint8_t> second = withCrc({1, 3, 2, 0x56, 0x78});
    const std::vector<std::uint8_t> previous =
        c.repeatsPrevious ? first : withCrc({1, 3, 2, 0x00, 0x07});
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_EQ(::write(ends[0], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::thread unit([&] {
        if (c.followsAfterMs >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.followsAfterMs));
            EXPECT_EQ(::write(ends[0], second.data(), second.size()),
                      static_cast<ssize_t>(second.size()));
        }
    });
    const Received received = receiveRtuReply(ends[1], 1, modbusframe::readRequest(20, 1),
                                              Deadline(2000), c.quietMs, &previous);
    unit.join();
    ::close(ends[0]);
    ::close(ends[1]);
    if (std::string(c.failure).empty()) {
        ASSERT_TRUE(received.answer.ok) << received.answer.error;
        ASSERT_EQ(received.answer.registers.size(), 1u);
        EXPECT_EQ(received.answer.registers[0], 0x1234);
        EXPECT_EQ(received.frame, first);
    } else {
        EXPECT_FALSE(received.answer.ok);
        EXPECT_EQ(received.answer.error, c.failure);
        EXPECT_TRUE(received.framingLost);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, RtuReplyFollowed,
    testing::Values(
        FollowedFrame{"AloneIsTaken", 20, false, -1, ""},
        FollowedFrame{"FollowedWithinTheSilence", 300, false, 10,
                      "malformed reply: more bytes follow the reply"},
        FollowedFrame{"FollowedAfterTheSilence", 20, false, 400, ""},
        FollowedFrame{"RepeatFollowedAfterATurnaround", 5, true, 30,
                      "malformed reply: more bytes follow a repeat of the previous reply"},
        FollowedFrame{"RepeatAloneIsTaken", 5, true, -1, ""},
        FollowedFrame{"RepeatFollowedLongAfter", 5, true, kRepeatedFrameQuietMs + 400, ""}),
    [](const testing::TestParamInfo<FollowedFrame>& info) { return std::string(info.param.name); });

}  // namespace
