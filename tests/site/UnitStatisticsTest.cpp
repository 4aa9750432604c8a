// A failed request is counted under its kind: the failures the transports
// give, each under one count.

#include "site/UnitStatistics.h"

#include <gtest/gtest.h>

namespace {

// There is one value for each counter of UnitStatistics, so the loop can check all four counters
// for every case.
enum class Count { Timeout, Exception, Malformed, LinkError };

std::size_t counted(const UnitStatistics& counts, Count count)
{
    switch (count) {
    case Count::Timeout: return counts.timeouts;
    case Count::Exception: return counts.exceptions;
    case Count::Malformed: return counts.malformed;
    case Count::LinkError: return counts.linkErrors;
    }
    // This is reached only for a value outside the enum, which then reads as zero.
    return 0;
}

// MalformedReply errors carry the "malformed reply: " prefix, while a RejectedReply keeps its bare
// text, yet both count as malformed. NotConnected and ConnectionLost get different prefixes but
// both count as link errors.
TEST(UnitStatistics, EachFailureIsCountedUnderItsKind)
{
    const struct {
        ModbusAnswer answer;
        const char* reason;
        Count count;
    } cases[] = {
        {ModbusAnswer::failed(FailureKind::Timeout), "timeout", Count::Timeout},
        {ModbusAnswer::exception(2), "exception 2", Count::Exception},
        {ModbusAnswer::failed(FailureKind::MalformedReply, "more bytes follow the reply"),
         "malformed reply: more bytes follow the reply", Count::Malformed},
        {ModbusAnswer::failed(FailureKind::MalformedReply,
                              "more bytes follow a repeat of the previous reply"),
         "malformed reply: more bytes follow a repeat of the previous reply", Count::Malformed},
        {ModbusAnswer::failed(FailureKind::MalformedReply,
                              "from slave 2 to a request for slave 1"),
         "malformed reply: from slave 2 to a request for slave 1", Count::Malformed},
        {ModbusAnswer::failed(FailureKind::MalformedReply, "from unit 2 to a request for unit 1"),
         "malformed reply: from unit 2 to a request for unit 1", Count::Malformed},
        {ModbusAnswer::failed(FailureKind::MalformedReply, "protocol ID 1, not 0"),
         "malformed reply: protocol ID 1, not 0", Count::Malformed},
        {ModbusAnswer::failed(FailureKind::MalformedReply, "empty"), "malformed reply: empty",
         Count::Malformed},
        {ModbusAnswer::failed(FailureKind::MalformedReply, "bad CRC"), "malformed reply: bad CRC",
         Count::Malformed},
        {ModbusAnswer::failed(FailureKind::RejectedReply, "bad CRC"), "bad CRC", Count::Malformed},
        {ModbusAnswer::failed(FailureKind::NotConnected, "Connection refused"),
         "not connected: Connection refused", Count::LinkError},
        {ModbusAnswer::failed(FailureKind::NotConnected, "connect timed out after 300 ms"),
         "not connected: connect timed out after 300 ms", Count::LinkError},
        {ModbusAnswer::failed(FailureKind::ConnectionLost, "Broken pipe"),
         "connection lost: Broken pipe", Count::LinkError},
    };
    // Each case starts from fresh statistics, so its expected counter must be exactly 1 and the
    // other three must be 0.
    for (const auto& c : cases) {
        EXPECT_EQ(c.answer.error, c.reason);
        UnitStatistics counts;
        counts.countFailure(c.answer.failure);
        for (const Count count : {Count::Timeout, Count::Exception, Count::Malformed,
                                  Count::LinkError}) {
            EXPECT_EQ(counted(counts, count), count == c.count ? 1u : 0u) << c.reason;
        }
    }
}

}  // namespace
