// What a completed poll cycle hands the host, and in which order.

#include "DeviceHarness.h"

#include "host/CallLine.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace {

const boost::posix_time::ptime kStamp(boost::gregorian::date(2024, 3, 5),
                                      boost::posix_time::time_duration(8, 7, 9));

TEST(PollCompletion, HandsTheStampedRecordToTheHostInOrder)
{
    FixedClock clock(kStamp);
    DeviceHarness harness;
    captureStdout([&] { harness.device.RoundDone(); });

    EXPECT_TRUE(harness.device.dataReady_);
    EXPECT_EQ(harness.device.lastUpdateTime_, kStamp);
    EXPECT_EQ(harness.device.checkSeq_, 1);
    const std::vector<std::string> expected = {
        callline::sendSP(5156, harness.recordBytes(), 93, false),
        "Reset",
        callline::doBatchCheckThreshold(0),
        callline::saveDeviceHistory(93),
    };
    EXPECT_EQ(harness.controller->calls, expected);
    EXPECT_EQ(harness.device.data_.update_time.minute, 7);
}

TEST(PollCompletion, SubmitsTheHostRulesOnceAndClearsThem)
{
    for (bool batchResult : {false, true}) {
        DeviceHarness harness;
        harness.controller->batchResult = batchResult;
        harness.device.rv.resize(2);
        const std::string out = captureStdout([&] { harness.device.RoundDone(); });
        EXPECT_EQ(out, "rvSize is 2\n");
        EXPECT_EQ(harness.controller->calls.at(2), "DoBatchCheckThreshold 2");
        EXPECT_TRUE(harness.device.rv.empty());
        EXPECT_EQ(harness.device.checkFlag_, batchResult ? 1 : 0);
    }
}

TEST(PollCompletion, ClearsTheCheckFlagBeforeTheChecks)
{
    DeviceHarness harness;
    harness.device.checkFlag_ = 1;
    harness.controller->batchResult = false;
    captureStdout([&] { harness.device.RoundDone(); });
    EXPECT_EQ(harness.device.checkFlag_, 0);
}

}  // namespace
