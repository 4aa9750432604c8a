// The longest reply an RTU read can get, read whole off the line.

#include "ReplyReceiver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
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

}  // namespace
