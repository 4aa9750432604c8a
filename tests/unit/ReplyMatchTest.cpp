// What a master checks before it takes a reply for the answer to its
// request, whatever the transport: function, byte count, a write's echoed
// address; and the RTU checksum and frame length.

#include "wire/ReplyMatch.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using modbusframe::Request;

// A failure as the test expects it: its kind and, written out, its words.
ModbusAnswer failure(FailureKind kind, const std::string& text, int exceptionCode = 0)
{
    // Builds the answer a failing case expects; ok and registers keep ModbusAnswer's defaults.
    ModbusAnswer answer;
    answer.failure = kind;
    answer.exceptionCode = exceptionCode;
    answer.error = text;
    return answer;
}

// One parameterised case; name becomes the test name through the lambda at the end of
// INSTANTIATE_TEST_SUITE_P, and pdu is the reply's function byte onward.
struct ReplyCase {
    const char* name;
    Request request;
    std::vector<std::uint8_t> pdu;
    ModbusAnswer expected;
};

class JudgedReply : public testing::TestWithParam<ReplyCase> {};

// Every field of the answer is compared, so a case fails on a changed error text or exception code
// even when ok matches.
TEST_P(JudgedReply, IsDataOnlyWhenItAnswersTheRequest)
{
    const ReplyCase& c = GetParam();
    // For ReadEmpty the vector is empty, so judgeReply gets size 0 and must not read any byte.
    const ModbusAnswer answer = modbusframe::judgeReply(c.request, c.pdu.data(), c.pdu.size());
    EXPECT_EQ(answer.ok, c.expected.ok);
    EXPECT_EQ(answer.registers, c.expected.registers);
    EXPECT_EQ(answer.error, c.expected.error);
    EXPECT_EQ(answer.failure, c.expected.failure);
    EXPECT_EQ(answer.exceptionCode, c.expected.exceptionCode);
}

// kRead asks for 2 registers at 13, so a matching reply says 4 bytes; kWriteMany writes 3
// registers starting at 7.
const Request kRead = modbusframe::readRequest(13, 2);
const Request kWrite = modbusframe::writeRequest(13, 170);
const Request kWriteMany = modbusframe::writeManyRequest(7, {1, 2, 3});

// An exception is the request's function with 0x80 added (0x83 for 3) and exactly 2 bytes long; a
// read's byte count must be twice the registers asked for and backed by that many bytes; writes
// must echo the address, but an echoed value or count is accepted as given.
INSTANTIATE_TEST_SUITE_P(
    Replies, JudgedReply,
    testing::Values(
        ReplyCase{"ReadAnswered", kRead, {3, 4, 0, 170, 0x12, 0x34},
                  ModbusAnswer::success({170, 0x1234})},
        ReplyCase{"ReadException", kRead, {0x83, 2}, failure(FailureKind::Exception, "exception 2", 2)},
        ReplyCase{"ExceptionTooLong", kRead, {0x83, 2, 0},
                  failure(FailureKind::MalformedReply, "malformed reply: exception of 3 bytes")},
        ReplyCase{"ExceptionOfAnotherFunction", kRead, {0x84, 2},
                  failure(FailureKind::MalformedReply, "malformed reply: function 132 to a request with "
                                        "function 3")},
        ReplyCase{"ReadWithAnotherFunction", kRead, {4, 4, 0, 170, 0x12, 0x34},
                  failure(FailureKind::MalformedReply, "malformed reply: function 4 to a request with "
                                        "function 3")},
        ReplyCase{"ReadWithFewerRegisters", kRead, {3, 2, 0, 170},
                  failure(FailureKind::MalformedReply, "malformed reply: 2 bytes of registers for 2 registers "
                                        "asked for")},
        ReplyCase{"ReadShorterThanItsCount", kRead, {3, 4, 0, 170},
                  failure(FailureKind::MalformedReply, "malformed reply: 2 bytes of registers where the reply "
                                        "says 4")},
        ReplyCase{"ReadEmpty", kRead, {}, failure(FailureKind::MalformedReply, "malformed reply: empty")},
        ReplyCase{"WriteEchoed", kWrite, {6, 0, 13, 0, 170}, ModbusAnswer::success({170})},
        // The echoed value is the device's to judge.
        ReplyCase{"WriteEchoingAnotherValue", kWrite, {6, 0, 13, 0, 171},
                  ModbusAnswer::success({171})},
        ReplyCase{"WriteEchoingAnotherAddress", kWrite, {6, 0, 14, 0, 170},
                  failure(FailureKind::MalformedReply, "malformed reply: echoes address 14 for a write to 13")},
        ReplyCase{"WriteCut", kWrite, {6, 0, 13, 0},
                  failure(FailureKind::MalformedReply, "malformed reply: 4 bytes for a write reply of 5")},
        ReplyCase{"WriteManyEchoed", kWriteMany, {16, 0, 7, 0, 3},
                  ModbusAnswer::success({16, 3})},
        ReplyCase{"WriteManyEchoingAnotherCount", kWriteMany, {16, 0, 7, 0, 4},
                  ModbusAnswer::success({16, 4})},
        ReplyCase{"WriteManyEchoingAnotherAddress", kWriteMany, {16, 0, 8, 0, 3},
                  failure(FailureKind::MalformedReply, "malformed reply: echoes address 8 for a write to 7")}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(ReplyMatch, RequestsAreTheModbusProtocolDataUnits)
{
    // The PDU is the function, then the start address and the count as big-endian 16-bit words;
    // 0xAA55 goes out as AA 55.
    EXPECT_EQ(modbusframe::readRequest(1, 4).pdu, (std::vector<std::uint8_t>{3, 0, 1, 0, 4}));
    EXPECT_EQ(modbusframe::writeRequest(13, 0xAA55).pdu,
              (std::vector<std::uint8_t>{6, 0, 13, 0xAA, 0x55}));
    // Write-many adds a byte count, 6 for 3 registers, before the big-endian values.
    EXPECT_EQ(kWriteMany.pdu, (std::vector<std::uint8_t>{16, 0, 7, 0, 3, 6, 0, 1, 0, 2, 0, 3}));
}

TEST(ReplyMatch, RtuChecksumOfAKnownFrame)
{
    const std::uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    // The frame reads 1 register at address 0 from slave 1; the checksum goes on the wire low byte
    // first.
    EXPECT_EQ(modbusframe::crc16(frame, sizeof frame), 0x0A84);  // sent as 84 0A
}

TEST(ReplyMatch, RtuReplyLengthFromItsFirstBytes)
{
    const std::uint8_t read[] = {1, 3, 4};
    EXPECT_EQ(modbusframe::rtuReplyLength(kRead, read, 1), 0);
    EXPECT_EQ(modbusframe::rtuReplyLength(kRead, read, 2), 0);
    // A read reply with byte count 4 takes address, function and count (3 bytes), 4 bytes of data
    // and a 2-byte checksum: 9.
    EXPECT_EQ(modbusframe::rtuReplyLength(kRead, read, 3), 9);
    const std::uint8_t exception[] = {1, 0x83};
    // An exception frame is address, function, code and checksum: 5 bytes.
    EXPECT_EQ(modbusframe::rtuReplyLength(kRead, exception, 2), 5);
    const std::uint8_t other[] = {1, 4};
    EXPECT_EQ(modbusframe::rtuReplyLength(kRead, other, 2), -1);
    const std::uint8_t write[] = {1, 6};
    // Both kinds of write echo are address plus a 5-byte PDU plus checksum: 8 bytes.
    EXPECT_EQ(modbusframe::rtuReplyLength(kWrite, write, 2), 8);
    const std::uint8_t writeMany[] = {1, 16};
    EXPECT_EQ(modbusframe::rtuReplyLength(kWriteMany, writeMany, 2), 8);
}

}  // namespace
