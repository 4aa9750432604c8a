// Construction, the cache, the value query and the data ID.

#include "DeviceHarness.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

const boost::posix_time::ptime kNoon(boost::gregorian::date(2024, 3, 5),
                                     boost::posix_time::time_duration(12, 0, 0));

// The message of the out_of_range that Get_Value(1, "x") throws, which the tests use to read the
// device's state, or "no exception" if it returns.
std::string valueError(const quorlax& device)
{
    try {
        device.Get_Value(1, "x");
    } catch (const std::out_of_range& error) {
        return error.what();
    }
    return "no exception";
}

// Bytes 1, 2, 3 and onward, so a copied record can be told apart from a zeroed one.
std::string cachedRecord(std::size_t length)
{
    std::string blob(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        blob[i] = static_cast<char>(i + 1);
    }
    return blob;
}

TEST(DeviceLifecycle, NewDeviceIsNotReady)
{
    quorlax device;
    EXPECT_EQ(valueError(device), "数据未就绪");
    EXPECT_FALSE(device.dataReady_);
}

TEST(DeviceLifecycle, CacheOfWrongLengthIsRefused)
{
    // 93 bytes is the accepted length; 0 and its neighbours 92 and 94 must leave the record
    // zeroed, the device not ready and no calls made.
    for (std::size_t length : {0u, 92u, 94u}) {
        DeviceHarness harness;
        const std::string blob = cachedRecord(length);
        EXPECT_FALSE(harness.device.LoadFromCache(blob)) << length;
        const quorlax_Data_t zero{};
        EXPECT_EQ(std::memcmp(&harness.device.data_, &zero, sizeof zero), 0);
        EXPECT_EQ(valueError(harness.device), "数据未就绪");
        EXPECT_TRUE(harness.controller->calls.empty());
    }
}

TEST(DeviceLifecycle, CacheNullPointerIsRefusedNotRead)
{
    DeviceHarness harness;
    EXPECT_FALSE(harness.device.LoadFromCache(nullptr, 93));
    EXPECT_FALSE(harness.device.dataReady_);
    EXPECT_TRUE(harness.controller->calls.empty());
}

TEST(DeviceLifecycle, CacheOfRightLengthCompletesACycle)
{
    // The fixed clock gives the load its time stamp, checked below as year 2024 and hour 12.
    FixedClock clock(kNoon);
    DeviceHarness harness;
    const std::string blob = cachedRecord(93);
    std::string out;
    bool loaded = false;
    out = captureStdout([&] { loaded = harness.device.LoadFromCache(blob); });

    EXPECT_TRUE(loaded);
    EXPECT_EQ(out, "rvSize is 0\n");
    EXPECT_TRUE(harness.device.dataReady_);
    // Everything up to the time stamp comes from the cache, data ID included.
    EXPECT_EQ(std::memcmp(&harness.device.data_, blob.data(), 86), 0);
    EXPECT_EQ(harness.device.data_.update_time.year, 2024);
    EXPECT_EQ(harness.device.data_.update_time.hour, 12);
    const auto& calls = harness.controller->calls;
    // A successful load runs a full cycle: the record is sent, then Reset, the threshold check and
    // the history save, in that order.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].rfind("SendSP 5156 93 false ", 0), 0u);
    EXPECT_EQ(calls[1], "Reset");
    EXPECT_EQ(calls[2], "DoBatchCheckThreshold 0");
    EXPECT_EQ(calls[3], "SaveDeviceHistory 93");
}

TEST(DeviceLifecycle, ValueQueryFollowsTheAgeOfTheData)
{
    struct Case {
        long ageSeconds;
        const char* message;
    };
    // Data up to 60 s old gives the unsupported-variable message, from 61 s on the timeout
    // message; data stamped 30 s in the future counts as fresh.
    const Case cases[] = {
        {0, "不支持变量"},  {60, "不支持变量"},  {61, "数据已超时"},
        {3600, "数据已超时"}, {-30, "不支持变量"},
    };
    for (const Case& c : cases) {
        FixedClock clock(kNoon);
        DeviceHarness harness;
        captureStdout([&] { harness.runCycle(); });
        clock.advanceSeconds(c.ageSeconds);
        EXPECT_EQ(valueError(harness.device), c.message) << c.ageSeconds << " s";
    }
}

TEST(DeviceLifecycle, InitSettingStoresTheDataId)
{
    // 0x01020304 is expected as 04 03 02 01 in the first four record bytes, least significant byte
    // first.
    DeviceHarness harness(0x01020304);
    captureStdout([&] { harness.device.InitSetting(Json::Value()); });
    const unsigned char expected[4] = {0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(harness.recordBytes(), expected, 4), 0);
}

TEST(DeviceLifecycle, DeletedThroughAHostBase)
{
    // Exercises deletion of the device through a SMDVDevice pointer.
    SMDVDevice* device = new quorlax();
    EXPECT_EQ(device->DeviceType(), "quorlax");
    delete device;
}

}  // namespace
