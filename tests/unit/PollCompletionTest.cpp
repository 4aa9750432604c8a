// What a completed poll cycle hands the host, and in which order.

#include "DeviceHarness.h"

#include "wire/CallLine.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// A fixed stamp of 08:07:09 on a fixed day.
const boost::posix_time::ptime kStamp(boost::gregorian::date(2024, 3, 5),
                                      boost::posix_time::time_duration(8, 7, 9));

TEST(PollCompletion, HandsTheStampedRecordToTheHostInOrder)
{
    FixedClock clock(kStamp);
    DeviceHarness harness;
    // RoundDone is called directly, with no poll before it.
    captureStdout([&] { harness.device.RoundDone(); });

    EXPECT_TRUE(harness.device.dataReady_);
    EXPECT_EQ(harness.device.lastUpdateTime_, kStamp);
    // One completion moves checkSeq_ from 0 to 1.
    EXPECT_EQ(harness.device.checkSeq_, 1);
    // recordBytes() is read after RoundDone, so the SendSP line must carry the stamped record.
    const std::vector<std::string> expected = {
        callline::sendSP(5156, harness.recordBytes(), 93, false),
        "Reset",
        callline::doBatchCheckThreshold(0),
        callline::saveDeviceHistory(93),
    };
    EXPECT_EQ(harness.controller->calls, expected);
    // The minute, 7, comes from the clock's stamp.
    EXPECT_EQ(harness.device.data_.update_time.minute, 7);
}

TEST(PollCompletion, SubmitsTheHostRulesOnceAndClearsThem)
{
    // For either batch result, the two rules in rv are submitted in one DoBatchCheckThreshold
    // call, third in order, and rv is emptied after it. checkFlag_ then equals that result.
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
    // A flag left at 1 from before must not survive a completion whose batch check returns false.
    harness.device.checkFlag_ = 1;
    harness.controller->batchResult = false;
    captureStdout([&] { harness.device.RoundDone(); });
    EXPECT_EQ(harness.device.checkFlag_, 0);
}

// A host service that fails while the checks run: its exception ends the
// completion there. Nothing after it runs for that cycle: no batch check,
// no history, no clearing of the rules; the document's lock is free again.
class FailingController : public RecordingController {
public:
    // The host service that throws; a name matching none of the three means none throws.
    std::string failIn;

    bool CheckThresholdBool(SMDVDevice& device, int level, const std::string& first,
                            const std::string& second, const std::string& third,
                            const std::string& fourth, bool state,
                            unsigned short sequence) override
    {
        failIf("CheckThresholdBool");
        return RecordingController::CheckThresholdBool(device, level, first, second, third,
                                                       fourth, state, sequence);
    }
    bool CheckThreshold(SMDVDevice& device, const std::string& id, const std::string& name,
                        float value, int kind) override
    {
        failIf("CheckThreshold");
        return RecordingController::CheckThreshold(device, id, name, value, kind);
    }
    bool CheckAOReport(SMDVDevice& device, const std::string& id, float value) override
    {
        failIf("CheckAOReport");
        return RecordingController::CheckAOReport(device, id, value);
    }

private:
    // Logs the throw before raising it, so the test can see that the failing call was the last one
    // made.
    void failIf(const char* service)
    {
        if (failIn == service) {
            calls.push_back(std::string("throw in ") + service);
            throw std::runtime_error(std::string(service) + " failed");
        }
    }
};

class CompletionWithAFailingService : public testing::TestWithParam<const char*> {};

TEST_P(CompletionWithAFailingService, EndsAtTheFailure)
{
    // One alarm signal and one analog signal are set up. absEnabled with a last report of -1 makes
    // the read value 0 due for a report, so each of the three services is reached.
    auto controller = std::make_shared<FailingController>();
    controller->failIn = GetParam();
    quorlax device;
    device.Init(controller, 7, Json::Value());
    device.alarmSignalIdMap_["整机故障"] = "0153015001";
    device.aiSignalIdMap_["回风温度"] = {"0151011001", "回风温度"};
    device.baoSettings_["0151011001"].absEnabled = true;
    device.baoSettings_["0151011001"].lastReportValue = -1;  // so 0 is due
    device.rv.resize(2);

    std::string out;
    // out is assigned only if captureStdout returns; with the throw it keeps its empty value and
    // is not checked.
    EXPECT_THROW(out = captureStdout([&] { device.RoundDone(); }), std::runtime_error);
    const auto& calls = controller->calls;
    ASSERT_FALSE(calls.empty());
    // The failing call must be the last call made, so nothing ran after the exception.
    EXPECT_EQ(calls.back(), std::string("throw in ") + GetParam());
    for (const std::string& call : calls) {
        EXPECT_EQ(call.rfind("DoBatchCheckThreshold", 0), std::string::npos) << call;
        EXPECT_EQ(call.rfind("SaveDeviceHistory", 0), std::string::npos) << call;
    }
    // The two rules are still there because the clearing step never ran.
    EXPECT_EQ(device.rv.size(), 2u);
    // try_lock succeeding shows the document lock was released when the exception left.
    EXPECT_TRUE(device.dataMutex_.try_lock());
    device.dataMutex_.unlock();
}

INSTANTIATE_TEST_SUITE_P(Services, CompletionWithAFailingService,
                         testing::Values("CheckThresholdBool", "CheckThreshold", "CheckAOReport"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
