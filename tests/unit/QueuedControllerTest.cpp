// The host's request queue: requests wait for the host's loop, are carried
// out in order, and their data are copied when they are made.

#include "DeviceHarness.h"

#include "host/CallLine.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(QueuedController, WriteManyCopiesValuesFromAnyByteAddress)
{
    DeviceHarness harness;
    // Two values starting at an odd byte address, as a request buffer may hold them.
    unsigned char buffer[8] = {};
    const unsigned short values[2] = {170, 0x1234};
    std::memcpy(buffer + 1, values, sizeof values);
    harness.device.modbus_write_registers(
        13, 2, reinterpret_cast<const unsigned short*>(static_cast<void*>(buffer + 1)));
    std::memset(buffer, 0xff, sizeof buffer);  // the caller's buffer is gone

    harness.device.pollState_ = 0;  // no acknowledgement handling
    harness.pump();
    EXPECT_EQ(harness.unit.get(13), 170);
    EXPECT_EQ(harness.unit.get(14), 0x1234);
    EXPECT_EQ(harness.controller->calls,
              (std::vector<std::string>{"write-many 13 2 170 4660", "reply 16 2"}));
}

TEST(QueuedController, CarriesOutRequestsInOrderOnlyWhenAsked)
{
    DeviceHarness harness;
    harness.device.pollState_ = 0;
    harness.device.modbus_write_register(13, 85);
    harness.device.modbus_read_registers(13, 1);
    EXPECT_EQ(harness.unit.get(13), 0);
    EXPECT_EQ(harness.controller->pendingCount(), 2u);

    EXPECT_TRUE(harness.controller->runNext(harness.unit));
    EXPECT_EQ(harness.unit.get(13), 85);
    EXPECT_TRUE(harness.controller->runNext(harness.unit));
    EXPECT_FALSE(harness.controller->runNext(harness.unit));
    EXPECT_EQ(harness.controller->calls,
              (std::vector<std::string>{"write 13 85", "read 13 1", "reply 85", "reply 85"}));
}

TEST(QueuedController, ReadOutsideTheUnitIsAnError)
{
    DeviceHarness harness;
    harness.device.pollState_ = 0;
    harness.device.modbus_read_registers(64, 4);
    const std::string out = captureStdout([&] { harness.pump(); });
    EXPECT_EQ(out, "SPModbus get error\n");
    EXPECT_EQ(harness.controller->calls,
              (std::vector<std::string>{"read 64 4", "error exception 2"}));
}

TEST(CallLine, TextsAreJsonStringsWithUtf8KeptAndFloatsNineDigits)
{
    EXPECT_EQ(callline::quoted("回风\"温度\"\n\x01"), "\"回风\\\"温度\\\"\\n\\u0001\"");
    EXPECT_EQ(callline::checkThreshold("A", "B", 23.4f, 1), "CheckThreshold \"A\" \"B\" 23.3999996 1");
    EXPECT_EQ(callline::checkThresholdBool(2, "a", "b", "c", "d", true, 7),
              "CheckThresholdBool 2 \"a\" \"b\" \"c\" \"d\" true 7");
    const unsigned char bytes[3] = {0x00, 0xab, 0x7f};
    EXPECT_EQ(callline::sendSP(5156, bytes, 3, false), "SendSP 5156 3 false 00ab7f");
}

}  // namespace
