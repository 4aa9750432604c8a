// The plug-in as a host sees it: loaded with dlopen, one provider, devices
// that run a whole poll cycle.

#include "DeviceHarness.h"

#include "acquisition/PollChain.h"
#include "plugin/get_providers.h"
#include "plugin/quorlaxProvider.h"
#include "wire/CallLine.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <typeinfo>

namespace {

// Each test opens the built plug-in afresh. RTLD_NOW makes unresolved symbols fail in SetUp.
// TearDown closes the handle only when dlopen succeeded.
class LoadedPlugin : public testing::Test {
protected:
    void SetUp() override
    {
        handle_ = dlopen(QUORLAX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        // A fatal failure in SetUp stops the test body from running, so later code can rely on
        // both pointers.
        ASSERT_NE(handle_, nullptr) << dlerror();
        getProviders_ = reinterpret_cast<GetProvidersFunction>(dlsym(handle_, "get_providers"));
        ASSERT_NE(getProviders_, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    // Calls get_providers once and expects exactly one entry. dynamic_pointer_cast yields null
    // when that entry is not an SMDSPDeviceProvider, so callers must check the result.
    std::shared_ptr<SMDSPDeviceProvider> provider()
    {
        auto providers = getProviders_();
        EXPECT_EQ(providers.size(), 1u);
        return std::dynamic_pointer_cast<SMDSPDeviceProvider>(providers.at(0));
    }

    void* handle_ = nullptr;
    GetProvidersFunction getProviders_ = nullptr;
};

TEST_F(LoadedPlugin, GivesOneNewProviderPerCall)
{
    auto first = getProviders_();
    auto second = getProviders_();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_NE(first[0], nullptr);
    // Two calls must give two distinct provider objects, not a shared one.
    EXPECT_NE(first[0].get(), second[0].get());
    EXPECT_TRUE(typeid(*first[0]) == typeid(quorlaxProvider));
}

TEST_F(LoadedPlugin, DevicesStartWithIdenticalDefaults)
{
    auto source = provider();
    ASSERT_NE(source, nullptr);
    std::unique_ptr<SMDSPDevice> first(source->create());
    std::unique_ptr<SMDSPDevice> second(source->create());
    ASSERT_NE(first.get(), second.get());
    // Both devices from one provider are checked against the same defaults, so create() gives no
    // state from one device to the next.
    for (auto* device : {first.get(), second.get()}) {
        auto* unit = dynamic_cast<quorlax*>(device);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->DeviceType(), "quorlax");
        EXPECT_EQ(unit->baudRate_, 9600);
        EXPECT_EQ(unit->slaveAddress_, 1);
        EXPECT_EQ(unit->b_mode_, 1);
        EXPECT_EQ(unit->writeResult_, -1);
        EXPECT_EQ(unit->writeExpect_, -1);
        EXPECT_TRUE(unit->jsonData_.isNull());
        EXPECT_TRUE(unit->GetChildVDevice(3) == nullptr);
        EXPECT_TRUE(unit->GetAllChildVDevices().empty());
        const quorlax_Data_t zero{};
        // Every byte of the record must equal a value-initialised record, which is all zeros.
        EXPECT_EQ(std::memcmp(&unit->data_, &zero, sizeof zero), 0);
    }
}

TEST_F(LoadedPlugin, DeviceOutlivesItsProvider)
{
    // The provider from provider() is a temporary released after create(), so the device runs its
    // cycle with no provider left.
    std::unique_ptr<SMDSPDevice> device(provider()->create());
    auto controller = std::make_shared<RecordingController>();
    InMemoryUnit unit;
    device->Init(controller, 3, Json::Value());
    device->RefreshStatus();
    // Carries out queued requests against the in-memory unit until none remain.
    controller->runUntilIdle(unit);
    EXPECT_TRUE(device->dataReady_);
}

TEST_F(LoadedPlugin, RunsAWholePollCycle)
{
    FixedClock clock(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                              boost::posix_time::time_duration(8, 7, 9)));
    std::unique_ptr<SMDSPDevice> device(provider()->create());
    auto* unit = dynamic_cast<quorlax*>(device.get());
    ASSERT_NE(unit, nullptr);
    auto controller = std::make_shared<RecordingController>();
    InMemoryUnit registers;
    // Register n holds 1000 + n, so each reply can be told apart from every other. For example,
    // register 1 holds 1001.
    for (int address = 1; address <= 65; ++address) {
        registers.set(address, static_cast<unsigned short>(1000 + address));
    }
    device->Init(controller, 42, Json::Value());

    std::vector<std::string> expected;
    std::vector<unsigned char> replies;
    // For each step, the expected host lines are its read and then its reply. The reply's bytes
    // are appended in memory order to form the expected record contents.
    for (const PollStep& step : kPollChain) {
        expected.push_back(callline::read(step.startRegister, step.registerCount));
        std::vector<unsigned short> values;
        for (int i = 0; i < step.registerCount; ++i) {
            values.push_back(static_cast<unsigned short>(1000 + step.startRegister + i));
        }
        expected.push_back(callline::reply(values.data(), values.size()));
        const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
        replies.insert(replies.end(), bytes, bytes + values.size() * 2);
    }

    const std::string out = captureStdout([&] {
        EXPECT_EQ(device->RefreshStatus(), 1);
        controller->runUntilIdle(registers);
    });

    const auto* record = reinterpret_cast<const unsigned char*>(&unit->data_);
    // 82 bytes is 41 registers of two bytes, the sum of all step counts.
    ASSERT_EQ(replies.size(), 82u);
    // The replies must sit back to back in the record from byte 4 onward, in chain order.
    EXPECT_EQ(std::memcmp(record + 4, replies.data(), replies.size()), 0);
    EXPECT_EQ(unit->data_.update_time.year, 2024);
    EXPECT_EQ(unit->data_.update_time.second, 9);

    // After the reads come the completion's four calls. The record bytes are read after the cycle,
    // so they include the stamp.
    expected.push_back(callline::sendSP(5156, record, 93, false));
    expected.push_back("Reset");
    expected.push_back(callline::doBatchCheckThreshold(0));
    expected.push_back(callline::saveDeviceHistory(93));
    EXPECT_EQ(controller->calls, expected);
    // The count printed is the size of rv, which is empty here.
    EXPECT_EQ(out, "rvSize is 0\n");
}

}  // namespace
