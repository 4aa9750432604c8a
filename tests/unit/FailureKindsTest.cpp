// Each kind of failure: its words, whether the request is sent again, and
// the count it moves. Decided on the kind alone; the words are what the
// console, the trace and the statistics have always shown.

#include "wire/CountingTransport.h"
#include "wire/RetryingTransport.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Names the four failure counters of RequestCounts, so a case can say which one it moves and the
// test can check that the other three stay at zero.
enum class Count { Timeouts, Exceptions, Malformed, LinkErrors };

// Reads the counter a Count names. The return after the switch is reached only for a value outside
// the four enumerators.
std::size_t counted(const RequestCounts& counts, Count count)
{
    switch (count) {
    case Count::Timeouts: return counts.timeouts;
    case Count::Exceptions: return counts.exceptions;
    case Count::Malformed: return counts.malformed;
    case Count::LinkErrors: return counts.linkErrors;
    }
    return 0;
}

// Fails every request with one answer.
class AlwaysFailing : public ModbusTransport {
public:
    // Every operation returns the same stored answer whatever slave, address or count it is given,
    // so each retry meets the same failure.
    explicit AlwaysFailing(ModbusAnswer answer) : answer_(std::move(answer)) {}
    ModbusAnswer readRegisters(int, int, int) override { return answer_; }
    ModbusAnswer writeRegister(int, int, int) override { return answer_; }
    ModbusAnswer writeRegisters(int, int, const std::vector<unsigned short>&) override
    {
        return answer_;
    }

private:
    ModbusAnswer answer_;
};

// One failure kind: the answer to fail with, its error text, how the failed request describes it,
// whether it is sent again, and the counter it moves.
struct KindCase {
    const char* name;
    ModbusAnswer answer;
    const char* text;
    const char* named;  // as a failed request names it
    bool retried;
    Count count;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

class FailureKinds : public testing::TestWithParam<KindCase> {};

TEST_P(FailureKinds, DecideRetriesAndCountsAndGiveTheirWords)
{
    const KindCase& c = GetParam();
    // The answer's own text is checked before any transport handles it, and worthRetrying is
    // decided from the failure kind alone.
    EXPECT_EQ(c.answer.error, c.text);
    EXPECT_EQ(worthRetrying(c.answer.failure), c.retried);

    // Sent through the retries, each send counted as it goes on the wire.
    AlwaysFailing unit(c.answer);
    RequestCounts counts;
    // CountingTransport sits below RetryingTransport, so every send is counted, the first and each
    // retry alike. With kRetries at 2, a retried kind goes out 3 times and any other kind once.
    CountingTransport counting(unit, counts);
    constexpr int kRetries = 2;
    RetryingTransport retrying(counting, kRetries);
    const ModbusAnswer answer = retrying.readRegisters(1, 22, 6);

    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.failure, c.answer.failure);
    EXPECT_EQ(answer.error, c.text);
    // For example, a Timeout gives sends = 1 + 2 = 3, retries() = 2, timeouts = 3, and 0 on the
    // other three counters. An exception gives sends = 1 and no retries.
    const std::size_t sends = c.retried ? 1 + kRetries : 1;
    EXPECT_EQ(counts.requests, sends);
    EXPECT_EQ(retrying.retries(), sends - 1);
    for (const Count count : {Count::Timeouts, Count::Exceptions, Count::Malformed,
                              Count::LinkErrors}) {
        EXPECT_EQ(counted(counts, count), count == c.count ? sends : 0u);
    }
    EXPECT_EQ(retrying.lastFailure().kind, c.answer.failure);
    // A Timeout is described as "function 3 start 22 count 6, slave 1: timeout (3 tries)". A
    // single send adds no count of tries. A known exception code adds its meaning, as "exception
    // 2, illegal data address" does.
    EXPECT_EQ(retrying.lastFailure().describe(),
              std::string("function 3 start 22 count 6, slave 1: ") + c.named +
                  (sends > 1 ? " (" + std::to_string(sends) + " tries)" : ""));
}

// RejectedReply is not retried yet still counts as malformed. Exception code 9 is named without a
// meaning. Each case's name also becomes its test name suffix.
INSTANTIATE_TEST_SUITE_P(
    EachKind, FailureKinds,
    testing::Values(
        KindCase{"Timeout", ModbusAnswer::failed(FailureKind::Timeout), "timeout", "timeout",
                 true, Count::Timeouts},
        KindCase{"Exception", ModbusAnswer::exception(2), "exception 2",
                 "exception 2, illegal data address", false, Count::Exceptions},
        KindCase{"UnknownException", ModbusAnswer::exception(9), "exception 9", "exception 9",
                 false, Count::Exceptions},
        KindCase{"MalformedReply", ModbusAnswer::failed(FailureKind::MalformedReply, "empty"),
                 "malformed reply: empty", "malformed reply: empty", true, Count::Malformed},
        KindCase{"RejectedReply", ModbusAnswer::failed(FailureKind::RejectedReply, "bad CRC"),
                 "bad CRC", "bad CRC", false, Count::Malformed},
        KindCase{"NotConnected",
                 ModbusAnswer::failed(FailureKind::NotConnected, "Connection refused"),
                 "not connected: Connection refused", "not connected: Connection refused", false,
                 Count::LinkErrors},
        KindCase{"ConnectionLost",
                 ModbusAnswer::failed(FailureKind::ConnectionLost, "closed by the unit"),
                 "connection lost: closed by the unit", "connection lost: closed by the unit",
                 false, Count::LinkErrors},
        KindCase{"LinkError",
                 ModbusAnswer::failed(FailureKind::LinkError, "cannot read 200 registers"),
                 "cannot read 200 registers", "cannot read 200 registers", false,
                 Count::LinkErrors}),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Times out the first request; the stop comes before the second is sent,
// as it comes while a line waits to fall quiet after a lost reply.
class StopBeforeTheRetry : public ModbusTransport {
public:
    ModbusAnswer readRegisters(int, int, int) override { return next(); }
    ModbusAnswer writeRegister(int, int, int) override { return next(); }
    ModbusAnswer writeRegisters(int, int, const std::vector<unsigned short>&) override
    {
        return next();
    }

private:
    // Only the first call times out, since sent_++ == 0 is true just once. Any later call notes
    // the stop and then fails as not connected, which stands for a stop arriving between the
    // timeout and the retry.
    ModbusAnswer next()
    {
        if (sent_++ == 0) {
            return ModbusAnswer::failed(FailureKind::Timeout);
        }
        noteStopRequest();
        return ModbusAnswer::failed(FailureKind::NotConnected, "stopped");
    }
    int sent_ = 0;
};

}  // namespace

// The stop request is for the whole process: the run happens in a child.
TEST(FailureKindsAtTheStop, ARetryTheStopKeptBackIsNeitherARequestNorARetry)
{
    // Runs in a child process so the stop noted there reaches no other test. The expected stderr
    // says the kept-back send counts as neither a request nor a retry, and both the last failure
    // and the answer stay the first timeout. std::endl flushes the stream before std::exit.
    EXPECT_EXIT(
        {
            StopBeforeTheRetry unit;
            RequestCounts counts;
            CountingTransport counting(unit, counts);
            RetryingTransport retrying(counting, 2, [] { return false; });
            const ModbusAnswer answer = retrying.readRegisters(1, 22, 6);
            std::cerr << "requests " << counts.requests << ", timeouts " << counts.timeouts
                      << ", retries " << retrying.retries() << "; "
                      << retrying.lastFailure().describe() << "; answer " << answer.error
                      << std::endl;
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "requests 1, timeouts 1, retries 0; function 3 start 22 count 6, slave 1: timeout; "
        "answer timeout");
}
