// The host's request queue: requests wait for the host's loop, are carried
// out in order, and their data are copied when they are made.

#include "DeviceHarness.h"

#include "wire/CallLine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Runs the call while captureStdout swallows whatever it prints, and hands back the call's value
// instead of the printed text.
template <typename Call>
auto captureStdoutResult(Call&& call)
{
    // The result is value-initialised first because the lambda can only assign it from inside
    // captureStdout, so the call's return type must be default-constructible and assignable.
    decltype(call()) result{};
    captureStdout([&] { result = call(); });
    return result;
}

TEST(QueuedController, WriteManyCopiesValuesFromAnyByteAddress)
{
    DeviceHarness harness;
    // Two values starting at an odd byte address, as a request buffer may hold them.
    unsigned char buffer[8] = {};
    const unsigned short values[2] = {170, 0x1234};
    std::memcpy(buffer + 1, values, sizeof values);
    // The values are read through a pointer into a buffer that is overwritten below before
    // anything runs, so the request passes only if the controller copied them when it was queued.
    harness.device.modbus_write_registers(
        13, 2, reinterpret_cast<const unsigned short*>(static_cast<void*>(buffer + 1)));
    std::memset(buffer, 0xff, sizeof buffer);  // the caller's buffer is gone

    harness.device.pollState_ = 0;  // no acknowledgement handling
    harness.pump();
    EXPECT_EQ(harness.unit.get(13), 170);
    EXPECT_EQ(harness.unit.get(14), 0x1234);
    // 4660 is 0x1234 in decimal; "reply 16 2" is the write-many echo of function 16 with a count
    // of 2.
    EXPECT_EQ(harness.controller->calls,
              (std::vector<std::string>{"write-many 13 2 170 4660", "reply 16 2"}));
}

TEST(QueuedController, CarriesOutRequestsInOrderOnlyWhenAsked)
{
    DeviceHarness harness;
    harness.device.pollState_ = 0;
    // Both calls only queue their requests: register 13 is still 0 after them, and two requests
    // are pending.
    harness.device.modbus_write_register(13, 85);
    harness.device.modbus_read_registers(13, 1);
    EXPECT_EQ(harness.unit.get(13), 0);
    EXPECT_EQ(harness.controller->pendingCount(), 2u);

    // runNext carries out one queued request and returns true; once the queue is empty it returns
    // false, as in the third call.
    EXPECT_TRUE(harness.controller->runNext(harness.unit));
    EXPECT_EQ(harness.unit.get(13), 85);
    EXPECT_TRUE(harness.controller->runNext(harness.unit));
    EXPECT_FALSE(harness.controller->runNext(harness.unit));
    // The read's "reply 85" shows the write ran before it, since the read sees the value the write
    // stored.
    EXPECT_EQ(harness.controller->calls,
              (std::vector<std::string>{"write 13 85", "read 13 1", "reply 85", "reply 85"}));
}

TEST(QueuedController, ReadOutsideTheUnitIsAnError)
{
    DeviceHarness harness;
    harness.device.pollState_ = 0;
    // Registers 64 to 67 lie outside the harness unit, so the test expects exception 2 and one
    // "SPModbus get error" line rather than data.
    harness.device.modbus_read_registers(64, 4);
    const std::string out = captureStdout([&] { harness.pump(); });
    EXPECT_EQ(out, "SPModbus get error\n");
    EXPECT_EQ(harness.controller->calls,
              (std::vector<std::string>{"read 64 4", "error exception 2"}));
}

// A unit whose read replies carry fewer registers than were asked for.
class ShortReadUnit : public InMemoryUnit {
public:
    // Cuts every successful reply of more than one register down to its first register, so a
    // multi-register read comes back short; single-register and failed answers pass unchanged.
    ModbusAnswer readRegisters(int slave, int start, int count) override
    {
        ModbusAnswer answer = InMemoryUnit::readRegisters(slave, start, count);
        if (answer.ok && answer.registers.size() > 1) {
            answer.registers.resize(1);
        }
        return answer;
    }
};

TEST(QueuedController, AReplyWithAnotherRegisterCountIsAnErrorNotData)
{
    DeviceHarness harness;
    ShortReadUnit unit;
    unit.set(1, 231);
    unit.set(2, 55);
    const std::string out = captureStdout([&] {
        // RefreshStatus queues the poll's first read, "read 1 4", and runUntilIdle serves it from
        // the short unit instead of harness.unit.
        harness.device.RefreshStatus();
        harness.controller->runUntilIdle(unit);
    });
    EXPECT_EQ(out, "SPModbus get error\n");
    EXPECT_EQ(harness.controller->calls,
              (std::vector<std::string>{"read 1 4",
                                        "error malformed reply: 1 registers where 4 were "
                                        "expected"}));
    // Register 1 holds 231, but the refused reply leaves set_temperature at 0: a reply of the
    // wrong size carries no data into the device.
    EXPECT_EQ(harness.device.data_.set_temperature, 0);
    EXPECT_EQ(harness.device.pollState_, 11);
}

// Register writes through I/O control, as a host asks for them.
void requestWrite(quorlax& device, std::uint16_t address, std::uint16_t value)
{
    // The I/O control 206 input is two 16-bit words, register address first, then value; there is
    // no output buffer.
    const std::uint16_t words[2] = {address, value};
    int unused = 0;
    device.DeviceIoControl(206, words, sizeof words, nullptr, 0, unused);
}

int lastWriteResult(quorlax& device)
{
    std::int32_t result = 0;
    int length = 0;
    // Code 802 returns the last write's result as a 32-bit integer; the tests expect 1 after a
    // successful write and -1 after a failed one.
    device.DeviceIoControl(802, nullptr, 0, &result, sizeof result, length);
    return result;
}

std::size_t countStartingWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::size_t count = 0;
    for (const std::string& line : lines) {
        // rfind with position 0 looks only at the start of the line, so this counts lines that
        // begin with the prefix.
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

TEST(QueuedController, AWriteWaitsForTheCycleInProgress)
{
    // Register 70 is outside the unit: the write fails, and its failure
    // must not be covered by a poll reply judged as its echo.
    for (const int address : {13, 70}) {
        SCOPED_TRACE(address);
        DeviceHarness harness;
        // Register 62 is given 70, the same value the write sends, so a poll reply could look like
        // the write's echo.
        harness.setRegister(62, 70);
        captureStdout([&] {
            // The device is idle here, so whenIdle starts the refresh at once, as the idle-device
            // test below shows.
            harness.controller->whenIdle(harness.device, [&] { harness.device.RefreshStatus(); });
            harness.controller->runNext(harness.unit);  // the cycle is under way
            // The poll cycle is still under way, so this operation only waits in the queue.
            harness.controller->whenIdle(harness.device,
                                         [&] { requestWrite(harness.device, address, 70); });
            EXPECT_EQ(harness.controller->pendingCount(), 1u);  // the write waits
            harness.pump();
        });
        const auto& calls = harness.controller->calls;
        // Fourteen reads and one "SendSP 5156" line mean a single, complete poll cycle.
        EXPECT_EQ(countStartingWith(calls, "read "), 14u);
        EXPECT_EQ(countStartingWith(calls, "SendSP 5156"), 1u);
        const auto write = std::find(calls.begin(), calls.end(), "write " + std::to_string(address) + " 70");
        ASSERT_NE(write, calls.end());
        // No read follows the write, so the write waited until the whole cycle had finished rather
        // than cutting into it.
        EXPECT_EQ(std::count_if(write, calls.end(),
                                [](const std::string& line) { return line.rfind("read ", 0) == 0; }),
                  0);
        // lastWriteResult prints while it runs, so it goes through captureStdoutResult to keep the
        // test output clean.
        const int result = captureStdoutResult([&] { return lastWriteResult(harness.device); });
        EXPECT_EQ(result, address == 13 ? 1 : -1);
    }
}

TEST(QueuedController, ACycleWaitsForTheAnswerToAWrite)
{
    DeviceHarness harness;
    captureStdout([&] {
        harness.controller->whenIdle(harness.device, [&] { requestWrite(harness.device, 13, 85); });
        harness.controller->whenIdle(harness.device, [&] { harness.device.RefreshStatus(); });
        harness.pump();
    });
    const auto& calls = harness.controller->calls;
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1], "write 13 85");
    // The write's answer comes directly after it, so the cycle queued second did not start its
    // reads before the write was answered.
    EXPECT_EQ(calls[2], "reply 85");
    EXPECT_EQ(countStartingWith(calls, "read "), 14u);
    // One cycle, one record: the write's answer did not start a second chain.
    EXPECT_EQ(countStartingWith(calls, "SendSP 5156"), 1u);
    // The poll started after the write reads 85 back from register 13 into unit_power_setting.
    EXPECT_EQ(harness.device.data_.unit_power_setting, 85);
    EXPECT_EQ(captureStdoutResult([&] { return lastWriteResult(harness.device); }), 1);
}

TEST(QueuedController, AnIdleDeviceStartsAtOnceAndDroppingForgetsWaitingOperations)
{
    DeviceHarness harness;
    int started = 0;
    captureStdout([&] {
        harness.controller->whenIdle(harness.device, [&] {
            ++started;
            harness.device.RefreshStatus();
        });
        // The callback has already run inside whenIdle, because the device was idle.
        EXPECT_EQ(started, 1);
        EXPECT_TRUE(harness.controller->isBusy(harness.device));
        harness.controller->whenIdle(harness.device, [&] { ++started; });
        // dropPending forgets the waiting callback, and afterwards isBusy reports the device as
        // not busy.
        harness.controller->dropPending();
        EXPECT_FALSE(harness.controller->isBusy(harness.device));
        harness.pump();
    });
    // Still 1 after the pump: the dropped callback never ran.
    EXPECT_EQ(started, 1);
}

TEST(CallLine, TextsAreJsonStringsWithUtf8KeptAndFloatsNineDigits)
{
    EXPECT_EQ(callline::quoted("回风\"温度\"\n\x01"), "\"回风\\\"温度\\\"\\n\\u0001\"");
    // 23.4f is written with nine significant digits, 23.3999996, the float's actual value rather
    // than the literal.
    EXPECT_EQ(callline::checkThreshold("A", "B", 23.4f, 1), "CheckThreshold \"A\" \"B\" 23.3999996 1");
    EXPECT_EQ(callline::checkThresholdBool(2, "a", "b", "c", "d", true, 7),
              "CheckThresholdBool 2 \"a\" \"b\" \"c\" \"d\" true 7");
    const unsigned char bytes[3] = {0x00, 0xab, 0x7f};
    // The bytes are written as two lowercase hex digits each, leading zero included: 00, ab, 7f.
    EXPECT_EQ(callline::sendSP(5156, bytes, 3, false), "SendSP 5156 3 false 00ab7f");
}

}  // namespace
