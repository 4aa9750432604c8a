// Replies to an RTU read whose byte count is past what any Modbus reply can
// carry: refused as malformed before a byte is read past the frame.

#include "ReplyReceiver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The serial line's far end: sends `bytes` and stays open, silent.
ModbusAnswer rtuAnswerTo(const modbusframe::Request& request, std::vector<std::uint8_t> bytes,
                         bool withChecksum)
{
    if (withChecksum) {
        const std::uint16_t crc = modbusframe::crc16(bytes.data(), bytes.size());
        bytes.push_back(static_cast<std::uint8_t>(crc & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    }
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    EXPECT_EQ(::write(ends[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const Received received = receiveRtuReply(ends[1], 1, request, Deadline(300), 5);
    ::close(ends[0]);
    ::close(ends[1]);
    return received.answer;
}

std::vector<std::uint8_t> readReply(std::uint8_t byteCount, std::size_t dataBytes)
{
    std::vector<std::uint8_t> reply = {1, 3, byteCount};
    reply.resize(reply.size() + dataBytes, 0x8c);
    return reply;
}

TEST(RtuReplyReceiver, AByteCountPastTheLongestReplyIsMalformed)
{
    // 251 bytes still fit a frame of 256; from 252 on they would not.
    for (const int byteCount : {252, 253, 255}) {
        const ModbusAnswer answer = rtuAnswerTo(modbusframe::readRequest(1, 4),
                                                readReply(static_cast<std::uint8_t>(byteCount), 257),
                                                false);
        EXPECT_FALSE(answer.ok) << byteCount;
        EXPECT_EQ(answer.error, "malformed reply: byte count " + std::to_string(byteCount) +
                                    " runs past the longest Modbus reply");
    }
}

TEST(RtuReplyReceiver, TheLongestReplyIsRead)
{
    // 125 registers: 250 bytes, the most one reply carries.
    const ModbusAnswer answer =
        rtuAnswerTo(modbusframe::readRequest(1, 125), readReply(250, 250), true);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.registers.size(), 125u);
    EXPECT_EQ(answer.registers.front(), 0x8c8c);
}

}  // namespace
