// The chain of register reads: order, copying, restarts, stray replies and
// failures.

#include "DeviceHarness.h"

#include "acquisition/PollChain.h"
#include "wire/CallLine.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Builds a time of day on a fixed date.
boost::posix_time::ptime at(int hour, int minute, int second)
{
    return boost::posix_time::ptime(boost::gregorian::date(2024, 12, 31),
                                    boost::posix_time::time_duration(hour, minute, second));
}

// rfind(prefix, 0) == 0 is a starts-with test, so only lines beginning with "read " are kept.
std::vector<std::string> readLines(const std::vector<std::string>& calls)
{
    std::vector<std::string> reads;
    for (const auto& line : calls) {
        if (line.rfind("read ", 0) == 0) {
            reads.push_back(line);
        }
    }
    return reads;
}

class PollChain : public testing::Test {
protected:
    // The clock is declared before the harness, so it exists for the harness's whole life.
    FixedClock clock{at(23, 59, 5)};
    DeviceHarness harness;
};

// Runs one queued request at a time until none remain. The state starts at 11 and ends at 11 + 13
// = 24 after fourteen reads.
TEST_F(PollChain, IssuesTheFourteenReadsInOrder)
{
    harness.device.RefreshStatus();
    while (harness.controller->hasPending()) {
        captureStdout([&] { harness.controller->runNext(harness.unit); });
    }
    std::vector<std::string> expected;
    for (const PollStep& step : kPollChain) {
        expected.push_back(callline::read(step.startRegister, step.registerCount));
    }
    EXPECT_EQ(readLines(harness.controller->calls), expected);
    EXPECT_EQ(harness.device.pollState_, 24);
    EXPECT_TRUE(harness.device.dataReady_);
}

// Feeds replies straight to the device without the host. Each step's state must match, and only
// the last state returns 0.
TEST_F(PollChain, RepliesReturnOneUntilTheLastReturnsZero)
{
    harness.device.RefreshStatus();
    const unsigned short reply[6] = {1, 2, 3, 4, 5, 6};
    for (const PollStep& step : kPollChain) {
        ASSERT_EQ(harness.device.pollState_, step.state);
        int result = -1;
        captureStdout([&] { result = harness.device.deliverReply(reply, 6); });
        EXPECT_EQ(result, step.state == kLastPollState ? 0 : 1) << "state " << step.state;
    }
}

TEST_F(PollChain, CopiesEveryReplyIntoItsPlaceUnchanged)
{
    for (int address = 1; address <= 65; ++address) {
        // The value at address n is 0xA500 + 3·n, so register 1 holds 0xA503. A reply stored at
        // the wrong offset, or with its bytes swapped, would not match.
        harness.setRegister(address, static_cast<unsigned short>(0xA500 + address * 3));
    }
    captureStdout([&] { harness.runCycle(); });
    for (const PollStep& step : kPollChain) {
        for (int i = 0; i < step.registerCount; ++i) {
            unsigned short stored;
            // memcpy reads the two bytes at an offset that may not be aligned for unsigned short.
            std::memcpy(&stored, harness.recordBytes() + step.recordOffset + 2 * i, 2);
            EXPECT_EQ(stored, harness.unit.get(step.startRegister + i))
                << "register " << step.startRegister + i;
        }
    }
}

// Seven replies move the state from 11 to 18. Dropping the queued request and clearing the log
// leaves only what the second RefreshStatus does.
TEST_F(PollChain, RefreshMidCycleStartsOver)
{
    harness.device.RefreshStatus();
    for (int i = 0; i < 7; ++i) {
        harness.controller->runNext(harness.unit);
    }
    ASSERT_EQ(harness.device.pollState_, 18);
    harness.controller->dropPending();
    harness.controller->calls.clear();

    EXPECT_EQ(harness.device.RefreshStatus(), 1);
    EXPECT_EQ(harness.device.pollState_, 11);
    // A restart goes back to state 11 and issues just the first read of four registers from 1.
    EXPECT_EQ(harness.controller->calls, std::vector<std::string>{callline::read(1, 4)});
}

TEST_F(PollChain, StrayRepliesInUnknownStatesAreIgnored)
{
    // These states are all outside 11 to 24, including 10 and 25 on either side of the chain.
    for (int state : {0, 10, 25, 205, -1, 300}) {
        harness.device.pollState_ = state;
        const quorlax_Data_t before = harness.device.data_;
        const unsigned short reply[4] = {9, 9, 9, 9};
        EXPECT_EQ(harness.device.deliverReply(reply, 4), 1) << "state " << state;
        EXPECT_EQ(harness.device.pollState_, state);
        EXPECT_EQ(std::memcmp(&before, &harness.device.data_, sizeof before), 0);
    }
    EXPECT_TRUE(harness.controller->calls.empty());
}

// After a full cycle the state stays at the last step, so one more reply is taken as the last step
// again. It is stored, stamped one second later (5 becomes 6), and handed over with all four
// completion calls.
TEST_F(PollChain, RepeatedLastReplyCompletesAgain)
{
    captureStdout([&] { harness.runCycle(); });
    harness.controller->calls.clear();
    clock.advanceSeconds(1);

    const unsigned short reply[4] = {11, 22, 33, 44};
    std::string out;
    int result = -1;
    out = captureStdout([&] { result = harness.device.deliverReply(reply, 4); });

    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "rvSize is 0\n");
    // 11 and 44 are the first and last words of the four-register last read.
    EXPECT_EQ(harness.device.data_.indoor_fan_runtime, 11);
    EXPECT_EQ(harness.device.data_.heater_runtime, 44);
    EXPECT_EQ(harness.device.data_.update_time.second, 6);
    ASSERT_EQ(harness.controller->calls.size(), 4u);
    EXPECT_EQ(harness.controller->calls[0].rfind("SendSP 5156 93 false ", 0), 0u);
}

TEST_F(PollChain, FailureMidCycleLeavesStateAndRecord)
{
    // Register 1 is read by the first step, so 215 is already in the record when the error
    // arrives.
    harness.setRegister(1, 215);
    harness.setRegister(23, 55);
    harness.device.RefreshStatus();
    for (int i = 0; i < 4; ++i) {
        harness.controller->runNext(harness.unit);
    }
    // Four replies move the state from 11 to 15.
    ASSERT_EQ(harness.device.pollState_, 15);
    harness.controller->dropPending();
    const quorlax_Data_t before = harness.device.data_;

    std::string out;
    int result = -1;
    out = captureStdout([&] { result = harness.device.deliverError(); });

    EXPECT_EQ(out, "SPModbus get error\n");
    // The error returns 0 and does not restart the chain or mark the data ready.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(harness.device.pollState_, 15);
    EXPECT_EQ(std::memcmp(&before, &harness.device.data_, sizeof before), 0);
    EXPECT_EQ(harness.device.data_.set_temperature, 215);
    EXPECT_FALSE(harness.device.dataReady_);
}

TEST_F(PollChain, DroppedReplyEndsTheCycleAndTheNextOneCompletes)
{
    // The first read gets no reply, so the host reports a timeout and the cycle ends after that
    // one read.
    harness.unit.dropNextReplies(1);
    std::string out = captureStdout([&] { harness.runCycle(); });
    EXPECT_EQ(out, "SPModbus get error\n");
    EXPECT_FALSE(harness.device.dataReady_);
    EXPECT_EQ(harness.controller->calls,
              (std::vector<std::string>{callline::read(1, 4), callline::error("timeout")}));

    // The next cycle starts again from the first read and completes normally.
    out = captureStdout([&] { harness.runCycle(); });
    EXPECT_EQ(out, "rvSize is 0\n");
    EXPECT_TRUE(harness.device.dataReady_);
}

TEST_F(PollChain, RequestsAreNeverAnsweredInsideTheRequestCall)
{
    harness.device.RefreshStatus();
    // Only the first request exists until the host carries it out.
    EXPECT_EQ(harness.controller->pendingCount(), 1u);
    EXPECT_EQ(harness.controller->calls.size(), 1u);
    harness.controller->runNext(harness.unit);
    // Carrying out a request delivers its reply, which queues the next request. So one request
    // stays pending while the state moves to 12.
    EXPECT_EQ(harness.controller->pendingCount(), 1u);
    EXPECT_EQ(harness.device.pollState_, 12);
}

TEST(PollChainWithoutHost, RequestsWithNoControllerDoNothing)
{
    // A device never given a controller still resets its state to 11. Every host-facing call
    // fails, with -1 or false.
    quorlax device;
    EXPECT_EQ(device.RefreshStatus(), 1);
    EXPECT_EQ(device.pollState_, 11);
    EXPECT_EQ(device.modbus_write_register(13, 170), -1);
    EXPECT_FALSE(device.SendSP(5156, nullptr, 0, false));
    EXPECT_FALSE(device.DoBatchCheckThreshold({}));
}

}  // namespace
