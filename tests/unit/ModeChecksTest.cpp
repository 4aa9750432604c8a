// The per-mode step of a completed poll cycle, on its own: which checks each
// mode makes, with which IDs and values, and under which lock.

#include "DeviceHarness.h"

#include "wire/CallLine.h"

#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Whether another thread finds the mutex taken.
bool heldElsewhere(std::mutex& mutex)
{
    return std::async(std::launch::async, [&mutex] {
               if (!mutex.try_lock()) {
                   return true;
               }
               mutex.unlock();
               return false;
           }).get();
}

// A unit whose mode checks a test runs alone, with the document left as the
// test set it; the rendering request is recorded among the host calls.
class ModeCheckedUnit : public quorlax {
public:
    using QuorlaxBase::RunModeChecks;
    void GenJsonData() override
    {
        calls->push_back(heldElsewhere(dataMutex_) ? "GenJsonData, locked" : "GenJsonData");
    }
    std::vector<std::string>* calls = nullptr;
};

// Records every host call, marking the ones made without the document lock.
class LockWatchingController : public RecordingController {
public:
    std::mutex* watched = nullptr;

protected:
    void onCall(SMDVDevice& device, const std::string& line) override
    {
        RecordingController::onCall(device, line);
        if (!heldElsewhere(*watched)) {
            calls.back() += ", unlocked";
        }
    }
};

class ModeChecks : public testing::Test {
protected:
    ModeChecks()
    {
        controller->watched = &unit.dataMutex_;
        unit.calls = &controller->calls;
        unit.Init(controller, 7, Json::Value());
    }
    void runChecks()
    {
        out = captureStdout([&] { unit.RunModeChecks(); });
        EXPECT_FALSE(heldElsewhere(unit.dataMutex_));
    }
    // A change-report setting that reports any value that is not 0.
    static SMDVDevice::BAOSetting anyChange()
    {
        SMDVDevice::BAOSetting setting;
        setting.percentEnabled = true;
        return setting;
    }

    FixedClock clock{boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5)), 1700000000};
    std::shared_ptr<LockWatchingController> controller =
        std::make_shared<LockWatchingController>();
    ModeCheckedUnit unit;
    std::string out;
};

TEST_F(ModeChecks, ModeOneChecksAndReportsUnderDerivedIds)
{
    unit.aiSignalIdMap_["回风温度"] = {"ABCDEFGHIJ", "XY"};
    unit.jsonData_["回风温度"] = 23.5;
    // Only the derived ID has a setting: it is copied to the signal ID.
    unit.baoSettings_["ABC6EFGH1J"] = anyChange();
    runChecks();

    const std::vector<std::string> expected = {
        "GenJsonData",
        callline::checkThreshold("ABC6EFGH1J", "XY", 23.5f, 1),
        callline::checkAOReport("ABCDEFGHIJ", 23.5f),
    };
    EXPECT_EQ(controller->calls, expected);
    EXPECT_EQ(unit.baoSettings_.at("ABCDEFGHIJ").lastReportValue, 23.5f);
    EXPECT_EQ(out, "");
}

// Members that are numbers or booleans are checked, null, text, arrays and
// objects are skipped, and the entries after them are still checked.
TEST_F(ModeChecks, ModeOneChecksOnlyMembersThatReadAsNumbers)
{
    const std::vector<std::pair<std::string, Json::Value>> members = {
        {"a-real", Json::Value(21.25)},
        {"b-text", Json::Value("告警")},
        {"c-true", Json::Value(true)},
        {"d-array", Json::Value(Json::arrayValue)},
        {"e-object", Json::Value(Json::objectValue)},
        {"f-null", Json::Value()},
        {"g-integer", Json::Value(-4)},
    };
    int index = 0;
    for (const auto& [key, member] : members) {
        const std::string id = "SIGNAL00Z" + std::to_string(index++);
        unit.aiSignalIdMap_[key] = {id, "name " + key};
        unit.jsonData_[key] = member;
        unit.baoSettings_[id] = anyChange();
    }
    runChecks();

    const std::vector<std::string> expected = {
        "GenJsonData",
        callline::checkThreshold("SIG6AL0010", "name a-real", 21.25f, 1),
        callline::checkAOReport("SIGNAL00Z0", 21.25f),
        callline::checkThreshold("SIG6AL0012", "name c-true", 1, 1),
        callline::checkAOReport("SIGNAL00Z2", 1),
        callline::checkThreshold("SIG6AL0016", "name g-integer", -4, 1),
        callline::checkAOReport("SIGNAL00Z6", -4),
    };
    EXPECT_EQ(controller->calls, expected);
    EXPECT_EQ(out, "");
}

TEST_F(ModeChecks, ModeOneLeavesANullMemberForAMissingKey)
{
    unit.aiSignalIdMap_["送风温度"] = {"ABCDEFGHIJ", "XY"};
    unit.jsonData_["回风温度"] = 23.5;
    unit.baoSettings_["ABCDEFGHIJ"] = anyChange();
    runChecks();

    EXPECT_EQ(controller->calls, std::vector<std::string>{"GenJsonData"});
    ASSERT_TRUE(unit.jsonData_.isMember("送风温度"));
    EXPECT_TRUE(unit.jsonData_["送风温度"].isNull());
    EXPECT_EQ(unit.jsonData_.size(), 2u);
}

// The threshold ID rewrites the 4th and 9th characters, so shorter IDs are
// left out with one line naming them; 9 characters is enough.
TEST_F(ModeChecks, ModeOneSkipsSignalIdsShorterThanNine)
{
    unit.aiSignalIdMap_["a"] = {"ABCDEFGH", "short"};
    unit.aiSignalIdMap_["b"] = {"ABCDEFGHI", "nine"};
    unit.aiSignalIdMap_["c"] = {"", "empty"};
    for (const char* key : {"a", "b", "c"}) {
        unit.jsonData_[key] = 5.0;
    }
    runChecks();

    const std::vector<std::string> expected = {
        "GenJsonData",
        callline::checkThreshold("ABC6EFGH1", "nine", 5, 1),
    };
    EXPECT_EQ(controller->calls, expected);
    EXPECT_EQ(out,
              "aiSignalIdMap_ signal ID too short, skipped a : ABCDEFGH\n"
              "aiSignalIdMap_ signal ID too short, skipped c : \n");
}

TEST_F(ModeChecks, ModeFiveChecksTheFourTablesInOrder)
{
    const char* const signal = "回风温度";
    unit.b_mode_ = 5;
    unit.jsonData_[signal] = 20.0;
    unit.upThresholdMap_[signal] = ThresholdTuple("S001", 30.0f, 28.0f, false, 1);
    unit.up2ThresholdMap_[signal] = ThresholdTuple("S002", 19.0f, 18.0f, false, 2);
    unit.lowThresholdMap_[signal] = ThresholdTuple("S003", 25.0f, 26.0f, false, 3);
    unit.low2ThresholdMap_[signal] = ThresholdTuple("S004", 10.0f, 12.0f, false, 4);
    unit.aiSignalIdMap_[signal] = {"ABCDEFGHIJ", "XY"};
    runChecks();

    const std::vector<std::string> expected = {
        "GenJsonData",
        callline::checkThresholdBool(1, signal, "S001", "20", "", false, 1),
        callline::checkThresholdBool(2, signal, "S002", "20", "当前值20高于阈值:19", true, 1),
        callline::checkThresholdBool(3, signal, "S003", "20", "当前值20低于阈值:25", true, 1),
        callline::checkThresholdBool(4, signal, "S004", "20", "", false, 1),
    };
    EXPECT_EQ(controller->calls, expected);
}

TEST_F(ModeChecks, OtherModesCheckNothing)
{
    unit.aiSignalIdMap_["回风温度"] = {"ABCDEFGHIJ", "XY"};
    unit.upThresholdMap_["回风温度"] = ThresholdTuple("S001", 0.0f, 0.0f, false, 1);
    unit.jsonData_["回风温度"] = 23.5;
    const Json::Value document = unit.jsonData_;
    for (int mode : {0, 2, 3, 4, -1}) {
        unit.b_mode_ = mode;
        runChecks();
        EXPECT_TRUE(controller->calls.empty()) << "mode " << mode;
        EXPECT_EQ(unit.jsonData_, document) << "mode " << mode;
    }
}

// An error inside the checks ends them and leaves the lock free.
TEST_F(ModeChecks, ErrorReleasesTheLock)
{
    unit.aiSignalIdMap_["回风温度"] = {"ABCDEFGHIJ", "XY"};
    unit.jsonData_ = Json::Value(Json::arrayValue);
    EXPECT_ANY_THROW(unit.RunModeChecks());
    EXPECT_FALSE(heldElsewhere(unit.dataMutex_));
}

}  // namespace
