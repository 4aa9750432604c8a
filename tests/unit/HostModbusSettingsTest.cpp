// The host's own settings, taken by SPModbus::InitSetting from "modbus".

#include "DeviceHarness.h"
#include "JsonText.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// The five serial-line settings read back from a device, compared as a whole so one expectation
// covers them all.
struct LineSettings {
    int slave;
    int baud;
    EnumParity parity;
    int dataBits;
    int stopBits;
    bool operator==(const LineSettings& other) const
    {
        return slave == other.slave && baud == other.baud && parity == other.parity &&
               dataBits == other.dataBits && stopBits == other.stopBits;
    }
};

// Lets gtest print both sides of a failed comparison. Parity goes out as its enum value.
std::ostream& operator<<(std::ostream& out, const LineSettings& s)
{
    return out << "slave " << s.slave << " baud " << s.baud << " parity " << s.parity
               << " data " << s.dataBits << " stop " << s.stopBits;
}

LineSettings settingsOf(const quorlax& device)
{
    return {device.slaveAddress_, device.baudRate_, device.parity_, device.dataBits_,
            device.stopBits_};
}

// The values a device keeps when no "modbus" member changes them: slave 1, 9600 baud, no parity, 8
// data bits, 1 stop bit.
const LineSettings kDefaults{1, 9600, ParityNone, 8, 1};

// The qualified call runs SPModbus::InitSetting directly, not the device's override. A config that
// is null, an array, a string, has no "modbus" or has it null returns true and keeps every
// default. Top-level "slave" and "baud" are not read.
TEST(HostModbusSettings, DeviceMembersAloneChangeNothing)
{
    const char* configs[] = {
        "null",
        "{}",
        R"({"appSetting": {"b_mode": "5"}, "thresholdSetting": {"a": {"ID": "0151011001"}},
            "slave": 5, "baud": "fast"})",
        R"({"modbus": null})",
        "[1]",
        "\"text\"",
    };
    for (const char* text : configs) {
        SCOPED_TRACE(text);
        quorlax device;
        EXPECT_TRUE(device.SPModbus::InitSetting(jsonText(text)));
        EXPECT_EQ(settingsOf(device), kDefaults);
    }
}

// Each given member replaces only its own default. A real with no fraction such as 12.0 becomes
// slave 12, and a null member is treated as absent.
TEST(HostModbusSettings, GivenMembersReplaceTheDefaultsAndTheOthersStay)
{
    struct Case {
        const char* modbus;
        LineSettings expected;
    };
    const Case cases[] = {
        {R"({"slave": 247, "baud": 19200, "parity": "E", "data_bits": 7, "stop_bits": 2})",
         {247, 19200, ParityEven, 7, 2}},
        {R"({"baud": 4800})", {1, 4800, ParityNone, 8, 1}},
        {R"({"parity": "O", "slave": 12.0})", {12, 9600, ParityOdd, 8, 1}},
        {R"({"data_bits": 5, "stop_bits": null})", {1, 9600, ParityNone, 5, 1}},
        {"{}", kDefaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modbus);
        quorlax device;
        Json::Value config;
        config["modbus"] = jsonText(c.modbus);
        EXPECT_TRUE(device.SPModbus::InitSetting(config));
        EXPECT_EQ(settingsOf(device), c.expected);
    }
}

// Each bad value throws std::invalid_argument naming the member and its allowed values. Strings,
// booleans, 1.5, 1e300 and a number beyond int64 all count as not a whole number in range. A valid
// "baud": 19200 given alongside the bad member is not applied either, so every setting keeps its
// default.
TEST(HostModbusSettings, BadValueIsNamedAndNothingChanges)
{
    struct Case {
        const char* modbus;
        const char* message;
    };
    const Case cases[] = {
        {R"(5)", "host setting \"modbus\" must be an object"},
        {R"([])", "host setting \"modbus\" must be an object"},
        {R"({"baud": 19200, "slave": 0})",
         "host setting \"modbus\".\"slave\" must be a whole number from 1 to 247"},
        {R"({"baud": 19200, "slave": 248})",
         "host setting \"modbus\".\"slave\" must be a whole number from 1 to 247"},
        {R"({"baud": 19200, "slave": "1"})",
         "host setting \"modbus\".\"slave\" must be a whole number from 1 to 247"},
        {R"({"baud": 19200, "slave": 1.5})",
         "host setting \"modbus\".\"slave\" must be a whole number from 1 to 247"},
        {R"({"baud": 0})",
         "host setting \"modbus\".\"baud\" must be a whole number from 1 to 4000000"},
        {R"({"baud": "9600"})",
         "host setting \"modbus\".\"baud\" must be a whole number from 1 to 4000000"},
        {R"({"baud": 18446744073709551615})",
         "host setting \"modbus\".\"baud\" must be a whole number from 1 to 4000000"},
        {R"({"baud": 1e300})",
         "host setting \"modbus\".\"baud\" must be a whole number from 1 to 4000000"},
        {R"({"baud": true})",
         "host setting \"modbus\".\"baud\" must be a whole number from 1 to 4000000"},
        {R"({"baud": 19200, "parity": "X"})",
         "host setting \"modbus\".\"parity\" must be \"N\", \"E\" or \"O\""},
        {R"({"baud": 19200, "parity": 1})",
         "host setting \"modbus\".\"parity\" must be \"N\", \"E\" or \"O\""},
        {R"({"data_bits": 4})",
         "host setting \"modbus\".\"data_bits\" must be a whole number from 5 to 8"},
        {R"({"data_bits": 9})",
         "host setting \"modbus\".\"data_bits\" must be a whole number from 5 to 8"},
        {R"({"baud": 19200, "stop_bits": 3})",
         "host setting \"modbus\".\"stop_bits\" must be a whole number from 1 to 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modbus);
        quorlax device;
        Json::Value config;
        config["modbus"] = jsonText(c.modbus);
        try {
            device.SPModbus::InitSetting(config);
            // Reached only if the call returns without throwing. Any other exception type escapes
            // the try and fails the test through gtest.
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_EQ(settingsOf(device), kDefaults);
    }
}

// The device's own InitSetting applies its tables first and the host's "modbus" settings last.
TEST(HostModbusSettings, DeviceInitSettingAppliesThemLastAfterTheTables)
{
    ScopedWorkDir workDir;
    DeviceHarness harness(7);
    Json::Value config = jsonText(R"({
        "appSetting": {"b_mode": "5"},
        "modbus": {"slave": 3, "baud": 19200, "parity": "E"},
        "thresholdSetting": {"a": {"ID": "0151011001", "SignalName": "回风温度",
            "UpValue": 28, "UpReconverValue": 27, "UpAlarmLevel": 3}}})");
    captureStdout([&] { EXPECT_TRUE(harness.device.InitSetting(config)); });
    EXPECT_EQ(settingsOf(harness.device), (LineSettings{3, 19200, ParityEven, 8, 1}));
    EXPECT_EQ(harness.device.upThresholdMap_.size(), 1u);

    // A bad host setting is met only after the device's own step is done.
    config["modbus"]["slave"] = 0;
    config["thresholdSetting"]["a"]["SignalName"] = "送风温度";
    EXPECT_THROW(captureStdout([&] { harness.device.InitSetting(config); }),
                 std::invalid_argument);
    EXPECT_EQ(harness.device.upThresholdMap_.count("送风温度"), 1u);
    EXPECT_EQ(settingsOf(harness.device), (LineSettings{3, 19200, ParityEven, 8, 1}));
}

}  // namespace
