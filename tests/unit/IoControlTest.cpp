// The host's I/O-control requests: register writes and their
// acknowledgement, JSON requests, the document as text and as an address,
// the default path, and request data too short to use.

#include "DeviceHarness.h"

#include "host/IoControlCodes.h"
#include "wire/CallLine.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace iocontrol;

// Fill byte for the output buffer. Any byte still holding it afterwards was not written, which
// outUntouchedFrom checks.
constexpr unsigned char kUntouched = 0xA5;
// Returned by the controller's handler, set in the fixture, so a test can tell a result came from
// the handler and not from the device.
constexpr int kHandlerResult = 7;

// What the host's own handler was handed, so a test can tell it got the
// very arguments of the request.
struct HandlerArguments {
    int code = 0;
    const void* in = nullptr;
    int inLen = 0;
    void* out = nullptr;
    int outCap = 0;
    // outLen as it stood when the handler was called, before the handler could change it.
    int outLenSeen = 0;
};

class HandlerWatchingController : public RecordingController {
public:
    // Records the arguments exactly as received, optionally sets outLen to 99 to show whose value
    // the caller finally sees, and then lets RecordingController handle the call as usual.
    int DeviceIoControl(SMDVDevice& device, int code, const void* in, int inLen, void* out,
                        int outCap, int& outLen) override
    {
        handed.push_back(HandlerArguments{code, in, inLen, out, outCap, outLen});
        if (overwriteOutLen) {
            outLen = 99;
        }
        return RecordingController::DeviceIoControl(device, code, in, inLen, out, outCap,
                                                    outLen);
    }
    std::vector<HandlerArguments> handed;
    bool overwriteOutLen = false;
};

class IoControl : public testing::Test {
protected:
    // The clock stays fixed for every test. The body runs after all members, the controller
    // included, are built. The device is bound to the controller with a null config before the
    // handler's result is set, and the output buffer starts as 64 fill bytes.
    IoControl() : clock_(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                                  boost::posix_time::time_duration(8, 7, 9)))
    {
        unit.device.Init(controller, 7, Json::Value());
        controller->ioControlResult = kHandlerResult;
        out.assign(64, kUntouched);
    }

    // One request; what it printed is kept in `printed`.
    int request(int code, const void* in, int inLen, int outCap)
    {
        return request(code, in, inLen, out.data(), outCap);
    }
    // Passes buffer and capacity through unchanged, so tests can hand a null buffer or a negative
    // capacity. Whatever the call prints replaces printed.
    int request(int code, const void* in, int inLen, void* buffer, int outCap)
    {
        int result = 0;
        printed = captureStdout([&] {
            result = unit.device.DeviceIoControl(code, in, inLen, buffer, outCap, outLen);
        });
        return result;
    }
    // Starts a status refresh and lets the controller answer until nothing is pending, completing
    // one poll cycle. Its output is dropped and the call log cleared, so later checks see only
    // their own calls.
    void completeCycle()
    {
        captureStdout([&] {
            unit.device.RefreshStatus();
            controller->runUntilIdle(unit.unit);
        });
        controller->calls.clear();
    }
    // Runs the exchanges a request queued, keeping what they printed.
    void pump()
    {
        printed = captureStdout([&] { controller->runUntilIdle(unit.unit); });
    }
    // True when every byte from first to the end still holds the fill byte. A first at or past the
    // end gives true.
    bool outUntouchedFrom(std::size_t first) const
    {
        for (std::size_t i = first; i < out.size(); ++i) {
            if (out[i] != kUntouched) {
                return false;
            }
        }
        return true;
    }
    // The line every DeviceIoControl call prints first; code 801 gives "quorlax::DeviceIoControl
    // 801\n".
    static std::string line(int code)
    {
        return "quorlax::DeviceIoControl " + std::to_string(code) + "\n";
    }

    FixedClock clock_;
    DeviceHarness unit;
    std::shared_ptr<HandlerWatchingController> controller =
        std::make_shared<HandlerWatchingController>();
    std::vector<unsigned char> out;
    // A value no call sets, so a test can tell whether outLen was left alone.
    int outLen = -12345;
    std::string printed;
};

// Every code, known or not and including 0 and negative codes, prints exactly its code line. Each
// input is long enough that no request is refused, so no refusal line follows.
TEST_F(IoControl, EveryCallWritesItsCodeLine)
{
    const std::uint16_t write[] = {13, 170, 171};
    const char json[] = "{}";
    const struct {
        int code;
        const void* in;
        int inLen;
    } cases[] = {
        {kWriteRegister, write, 4},  {kWriteRegisters, write, 6}, {kJsonRequest, json, 2},
        {kJsonRequestByMode, json, 2}, {kDocumentText, nullptr, 0}, {kDocumentAddress, nullptr, 0},
        {802, nullptr, 0},           {0, nullptr, 0},             {-3, nullptr, 0},
    };
    for (const auto& c : cases) {
        request(c.code, c.in, c.inLen, static_cast<int>(out.size()));
        EXPECT_EQ(printed, line(c.code));
    }
}

// ---- code 801: the document as text -------------------------------------

TEST_F(IoControl, DocumentTextFitsOnlyWhenTheBufferHoldsIt)
{
    unit.device.b_mode_ = 2;  // so only the request renders
    unit.setRegister(1, 231);
    completeCycle();

    // A buffer large enough for the whole text, giving the reference text and length for the
    // capacities below.
    std::vector<char> whole(8192);
    int length = 0;
    captureStdout([&] {
        unit.device.DeviceIoControl(kDocumentText, nullptr, 0, whole.data(),
                                    static_cast<int>(whole.size()), length);
    });
    ASSERT_GT(length, 1);
    const std::string text(whole.data(), static_cast<std::size_t>(length));
    EXPECT_EQ(text.back(), '\n');
    // Register 1 holds 231, which renders as 23.1 held in a float; the writer prints that float's
    // double value, 23.100000381469727.
    EXPECT_NE(text.find(":23.100000381469727,"), std::string::npos);

    // The capacities are one byte short, exact, and larger. Only the short buffer is refused with
    // -1 and left untouched. Every case reports the full length in outLen, and a larger buffer is
    // written only up to that length, with no terminating byte.
    for (const int capacity : {length - 1, length, length + 1, length + 40}) {
        SCOPED_TRACE(capacity);
        out.assign(static_cast<std::size_t>(length) + 64, kUntouched);
        outLen = -1;
        const int result = request(kDocumentText, nullptr, 0, capacity);
        EXPECT_EQ(outLen, length);
        if (capacity < length) {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(outUntouchedFrom(0));
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(std::string(out.begin(), out.begin() + length), text);
            EXPECT_TRUE(outUntouchedFrom(static_cast<std::size_t>(length)));
        }
    }
    // Text requests make no calls on the controller.
    EXPECT_TRUE(controller->calls.empty());
}

TEST_F(IoControl, DocumentTextBeforeTheFirstCompletionIsNull)
{
    // Before any completed cycle the document is null, written as "null\n", and those 5 bytes just
    // fit a capacity of 5.
    EXPECT_EQ(request(kDocumentText, nullptr, 0, 5), 0);
    EXPECT_EQ(outLen, 5);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "null\n");
    EXPECT_TRUE(outUntouchedFrom(5));
}

TEST_F(IoControl, DocumentTextWithoutABufferOnlyGivesTheLength)
{
    // A null buffer is refused whatever the capacity, and so is a negative capacity with a buffer.
    // outLen still reports the 5 bytes needed, so a caller can ask for the length first.
    for (const int capacity : {0, -1, 64}) {
        outLen = -1;
        EXPECT_EQ(request(kDocumentText, nullptr, 0, nullptr, capacity), -1);
        EXPECT_EQ(outLen, 5);
    }
    outLen = -1;
    EXPECT_EQ(request(kDocumentText, nullptr, 0, -5), -1);
    EXPECT_EQ(outLen, 5);
    EXPECT_TRUE(outUntouchedFrom(0));
}

// ---- code 803: the document's address --------------------------------------

TEST_F(IoControl, DocumentAddressNeedsRoomForAPointer)
{
    unit.device.b_mode_ = 2;
    completeCycle();
    constexpr int pointerSize = static_cast<int>(sizeof(Json::Value*));
    // The buffer receives the raw bytes of jsonData_'s own address. One byte short is refused and
    // left untouched; otherwise only the pointer's bytes are written.
    for (const int capacity : {pointerSize - 1, pointerSize, pointerSize + 4}) {
        SCOPED_TRACE(capacity);
        out.assign(64, kUntouched);
        outLen = -1;
        const int result = request(kDocumentAddress, nullptr, 0, capacity);
        EXPECT_EQ(outLen, pointerSize);
        if (capacity < pointerSize) {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(outUntouchedFrom(0));
        } else {
            EXPECT_EQ(result, 0);
            Json::Value* address = nullptr;
            // Read back with memcpy because the buffer need not be aligned for a pointer.
            std::memcpy(&address, out.data(), sizeof address);
            EXPECT_EQ(address, &unit.device.jsonData_);
            EXPECT_TRUE(outUntouchedFrom(sizeof address));
        }
    }
    // The request rendered the completed cycle before handing out the address.
    EXPECT_TRUE(unit.device.jsonData_.isObject());
    // A null buffer is refused even with room to spare.
    EXPECT_EQ(request(kDocumentAddress, nullptr, 0, nullptr, 64), -1);
    EXPECT_TRUE(controller->calls.empty());
}

// The controllers are 32-bit ARM: there the address is 4 bytes, and a buffer
// of 4 holds it; a 64-bit build needs 8. Known per machine, not taken from
// the compiler, so a build that got the pointer size wrong would show it.
#if defined(__arm__) || defined(__i386__)
constexpr int kMachinePointerBytes = 4;
#elif defined(__x86_64__) || defined(__aarch64__)
constexpr int kMachinePointerBytes = 8;
#endif

// Capacities 4 and 7 tell the two sizes apart: both hold a 4-byte pointer and neither holds an
// 8-byte one. Capacity 3 never fits and 8 always does.
TEST_F(IoControl, DocumentAddressTakesThisMachinesPointerSize)
{
    completeCycle();
    const struct {
        int capacity;
        int result;
    } cases[] = {
        {3, -1},
        {4, kMachinePointerBytes == 4 ? 0 : -1},
        {7, kMachinePointerBytes == 4 ? 0 : -1},
        {8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        out.assign(64, kUntouched);
        outLen = -1;
        EXPECT_EQ(request(kDocumentAddress, nullptr, 0, c.capacity), c.result);
        EXPECT_EQ(outLen, kMachinePointerBytes);
        EXPECT_TRUE(outUntouchedFrom(c.result == 0 ? sizeof(Json::Value*) : 0));
    }
}

// ---- any other code: the last write's result, then the host's handler ------

TEST_F(IoControl, OtherCodesGetTheLastWriteResultAndGoToTheHandler)
{
    const std::uint16_t write[] = {13, 170};
    // An acknowledged write leaves writeResult_ at 1, which the other codes then report.
    request(kWriteRegister, write, 4, 0);
    pump();
    ASSERT_EQ(unit.device.writeResult_, 1);
    controller->calls.clear();

    const struct {
        int code;
        int capacity;
        int outLen;
        bool written;
    } cases[] = {{802, 3, 0, false}, {802, 4, 4, true}, {999, 8, 4, true}, {0, -1, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        out.assign(64, kUntouched);
        controller->handed.clear();
        // The write words go in as request data only to show that in and inLen reach the handler
        // unchanged.
        EXPECT_EQ(request(c.code, write, 4, c.capacity), kHandlerResult);
        EXPECT_EQ(outLen, c.outLen);
        if (c.written) {
            std::int32_t stored = 0;
            std::memcpy(&stored, out.data(), sizeof stored);
            EXPECT_EQ(stored, 1);
            EXPECT_TRUE(outUntouchedFrom(4));
        } else {
            EXPECT_TRUE(outUntouchedFrom(0));
        }
        ASSERT_EQ(controller->handed.size(), 1u);
        const HandlerArguments& handed = controller->handed.front();
        EXPECT_EQ(handed.code, c.code);
        EXPECT_EQ(handed.in, static_cast<const void*>(write));
        EXPECT_EQ(handed.inLen, 4);
        EXPECT_EQ(handed.out, static_cast<void*>(out.data()));
        EXPECT_EQ(handed.outCap, c.capacity);
        // The handler sees outLen as the device set it, so the device stores the result before
        // calling the handler.
        EXPECT_EQ(handed.outLenSeen, c.outLen);
        EXPECT_EQ(controller->take(), std::vector<std::string>{callline::deviceIoControl(c.code)});
    }
    EXPECT_EQ(unit.device.writeResult_, 1);  // reading it does not reset it
}

// With no write yet, the stored result is -1. The handler runs afterwards, so its outLen of 99 is
// what the caller gets.
TEST_F(IoControl, OtherCodesReportNoWriteYetAndLetTheHandlerHaveTheLastWord)
{
    controller->overwriteOutLen = true;
    EXPECT_EQ(request(802, nullptr, 0, 4), kHandlerResult);
    std::int32_t stored = 0;
    std::memcpy(&stored, out.data(), sizeof stored);
    EXPECT_EQ(stored, -1);
    EXPECT_EQ(outLen, 99);
}

// ---- codes 206 and 210: register writes through the unit --------------------

enum class UnitAnswer { Echo, WrongEcho, NoReply };

// One register write: the words sent (address, then values), the request length in bytes, how the
// unit answers, the controller calls from the request on, the value the echo is compared with, and
// the final result.
struct WriteCase {
    const char* name;
    int code;
    std::vector<std::uint16_t> words;
    int inLen;
    UnitAnswer answer;
    std::vector<std::string> calls;  // from the request on
    // For a single write this is the value written; for several it is the count of registers.
    int writeExpect;
    int writeResult;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class RegisterWrite : public IoControl, public testing::WithParamInterface<WriteCase> {};

TEST_P(RegisterWrite, EndsInTheAcknowledgedResult)
{
    const WriteCase& c = GetParam();
    unit.device.writeResult_ = 1;  // from an earlier write
    if (c.answer == UnitAnswer::WrongEcho) {
        unit.unit.setWrongEcho(true);
    } else if (c.answer == UnitAnswer::NoReply) {
        unit.unit.dropNextReplies(1);
    }
    // The request bytes are filled with 0xEE and then as many words as fit are copied. An odd
    // length therefore ends in a stray 0xEE byte, and words past the length are never sent.
    std::vector<unsigned char> in(static_cast<std::size_t>(c.inLen), 0xEE);
    std::memcpy(in.data(), c.words.data(),
                std::min(in.size(), c.words.size() * sizeof(std::uint16_t)));

    // The request only queues the write and returns 0. The state becomes the code, writeResult_
    // waits at -1, writeExpect_ holds what the echo must match, and outLen is left alone.
    EXPECT_EQ(request(c.code, in.data(), c.inLen, 0), 0);
    EXPECT_EQ(printed, line(c.code));
    EXPECT_EQ(unit.device.pollState_, c.code);
    EXPECT_EQ(unit.device.writeResult_, -1);
    EXPECT_EQ(unit.device.writeExpect_, c.writeExpect);
    EXPECT_EQ(outLen, -12345);

    // An echo equal to writeExpect_ gives 1 and a different echo gives 3. No reply leaves -1 and
    // prints the error. In every case the state stays on the code.
    pump();
    EXPECT_EQ(controller->calls, c.calls);
    EXPECT_EQ(unit.device.writeResult_, c.writeResult);
    EXPECT_EQ(unit.device.pollState_, c.code);
    EXPECT_EQ(printed, c.answer == UnitAnswer::NoReply ? "SPModbus get error\n" : "");
    if (c.answer != UnitAnswer::NoReply) {
        // The unit stores the value even when its echo is wrong.
        EXPECT_EQ(unit.unit.get(c.words[0]), c.words[1]);
    }
}

// For 210 the count is (inLen - 2) / 2, so 7 bytes give 2 registers and 5 bytes give 1, and that
// count is writeExpect_. For 206 writeExpect_ is the value, and bytes past the first four are
// ignored.
INSTANTIATE_TEST_SUITE_P(
    WritePath, RegisterWrite,
    testing::Values(
        WriteCase{"one_acknowledged", kWriteRegister, {13, 170}, 4, UnitAnswer::Echo,
                  {"OpenPort", "write 13 170", "reply 170", "Reset"}, 170, 1},
        WriteCase{"one_wrong_echo", kWriteRegister, {13, 170}, 4, UnitAnswer::WrongEcho,
                  {"OpenPort", "write 13 170", "reply 171", "Reset"}, 170, 3},
        WriteCase{"one_no_reply", kWriteRegister, {13, 170}, 4, UnitAnswer::NoReply,
                  {"OpenPort", "write 13 170", "error timeout"}, 170, -1},
        WriteCase{"one_with_extra_bytes", kWriteRegister, {2, 65535, 9}, 6, UnitAnswer::Echo,
                  {"OpenPort", "write 2 65535", "reply 65535", "Reset"}, 65535, 1},
        WriteCase{"many_acknowledged", kWriteRegisters, {20, 5, 6}, 6, UnitAnswer::Echo,
                  {"OpenPort", "write-many 20 2 5 6", "reply 16 2", "Reset"}, 2, 1},
        WriteCase{"many_odd_length", kWriteRegisters, {20, 5, 6}, 7, UnitAnswer::Echo,
                  {"OpenPort", "write-many 20 2 5 6", "reply 16 2", "Reset"}, 2, 1},
        WriteCase{"many_one_value", kWriteRegisters, {13, 85}, 5, UnitAnswer::Echo,
                  {"OpenPort", "write-many 13 1 85", "reply 16 1", "Reset"}, 1, 1},
        WriteCase{"many_wrong_echo", kWriteRegisters, {20, 5, 6}, 6, UnitAnswer::WrongEcho,
                  {"OpenPort", "write-many 20 2 5 6", "reply 16 3", "Reset"}, 2, 3},
        WriteCase{"many_no_reply", kWriteRegisters, {20, 5, 6}, 6, UnitAnswer::NoReply,
                  {"OpenPort", "write-many 20 2 5 6", "error timeout"}, 2, -1}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// The acknowledgement compares what the unit echoed, whatever the host's
// master put there.
TEST_F(IoControl, AcknowledgementComparesTheEchoedWords)
{
    // For 206 the single echoed word must equal the expectation. For 210 the reply must be 16, the
    // write-multiple function code, followed by the count, so 15 with the right count still gives
    // 3.
    const struct {
        int state;
        int expect;
        std::vector<unsigned short> reply;
        int result;
    } cases[] = {
        {kWriteRegister, 170, {170}, 1},     {kWriteRegister, 170, {85}, 3},
        {kWriteRegister, 65535, {65535}, 1}, {kWriteRegisters, 2, {16, 2}, 1},
        {kWriteRegisters, 2, {16, 3}, 3},    {kWriteRegisters, 2, {15, 2}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state * 1000 + c.expect);
        unit.device.pollState_ = c.state;
        unit.device.writeExpect_ = c.expect;
        unit.device.writeResult_ = -1;
        // Each reply is taken with 0 and followed by one Reset, and the state stays unchanged.
        EXPECT_EQ(unit.device.deliverReply(c.reply.data(), c.reply.size()), 0);
        EXPECT_EQ(unit.device.writeResult_, c.result);
        EXPECT_EQ(unit.device.pollState_, c.state);
        EXPECT_EQ(controller->take(), std::vector<std::string>{"Reset"});
    }
}

TEST_F(IoControl, RepliesInTheJsonRequestStatesAreIgnored)
{
    // In the two JSON request states a reply is refused with 1 and touches nothing: no result, no
    // state change, no copy into data_, no controller call.
    for (const int state : {kJsonRequest, kJsonRequestByMode}) {
        unit.device.pollState_ = state;
        unit.device.writeResult_ = -1;
        const unsigned short reply[] = {16, 2};
        const quorlax_Data_t before = unit.device.data_;
        EXPECT_EQ(unit.device.deliverReply(reply, 2), 1);
        EXPECT_EQ(unit.device.writeResult_, -1);
        EXPECT_EQ(unit.device.pollState_, state);
        EXPECT_EQ(std::memcmp(&before, &unit.device.data_, sizeof before), 0);
        EXPECT_TRUE(controller->take().empty());
    }
}

TEST_F(IoControl, AWriteGivesUpTheCycleInProgress)
{
    // A write arrives while a poll cycle is half done. What was already copied stays in data_, the
    // rest is never read, and dataReady_ stays false since the cycle never completes.
    unit.setRegister(1, 231);
    unit.setRegister(7, 20);
    unit.device.RefreshStatus();
    ASSERT_TRUE(controller->runNext(unit.unit));  // first block copied, second read asked
    controller->dropPending();                    // the host lets the outstanding read go
    controller->calls.clear();

    const std::uint16_t write[] = {13, 85};
    request(kWriteRegister, write, 4, 0);
    pump();
    EXPECT_EQ(controller->calls,
              (std::vector<std::string>{"OpenPort", "write 13 85", "reply 85", "Reset"}));
    EXPECT_EQ(unit.device.pollState_, kWriteRegister);
    EXPECT_EQ(unit.device.writeResult_, 1);
    EXPECT_FALSE(unit.device.dataReady_);
    EXPECT_EQ(unit.device.data_.set_temperature, 231);        // the block already copied
    EXPECT_EQ(unit.device.data_.return_temp_fluct_upper, 0);  // never read
}

// ---- codes 310 and 320: JSON requests for the host's handler ----------------

struct JsonCase {
    int code;
    int mode;
    const char* text;
    int length;
    // length is the byte count announced, which may be shorter than the text; handled tells
    // whether the request reaches the host's handler.
    int result;
    bool handled;
};

void PrintTo(const JsonCase& c, std::ostream* os)
{
    // Prints at most the first 40 announced characters, so the deeply nested cases do not flood
    // the log.
    const std::string text(c.text, static_cast<std::size_t>(c.length));
    *os << c.code << " mode " << c.mode << " \"" << text.substr(0, 40)
        << (text.size() > 40 ? "...\"" : "\"");
}

class JsonRequest : public IoControl, public testing::WithParamInterface<JsonCase> {};

TEST_P(JsonRequest, IsCheckedThenHandedToTheHost)
{
    const JsonCase& c = GetParam();
    unit.device.b_mode_ = c.mode;
    unit.device.pollState_ = 24;
    unit.device.writeResult_ = 3;
    // Whatever the check decides, the state becomes the code, writeResult_ becomes -1 and OpenPort
    // is called. Only a request that passes goes to the handler, with the caller's own pointers
    // and capacity, and no one writes to the buffer.
    EXPECT_EQ(request(c.code, c.text, c.length, 16), c.result);
    EXPECT_EQ(printed, line(c.code));
    EXPECT_EQ(unit.device.pollState_, c.code);
    EXPECT_EQ(unit.device.writeResult_, -1);
    std::vector<std::string> expected{"OpenPort"};
    if (c.handled) {
        expected.push_back(callline::deviceIoControl(c.code));
        ASSERT_EQ(controller->handed.size(), 1u);
        EXPECT_EQ(controller->handed[0].in, static_cast<const void*>(c.text));
        EXPECT_EQ(controller->handed[0].inLen, c.length);
        EXPECT_EQ(controller->handed[0].out, static_cast<void*>(out.data()));
        EXPECT_EQ(controller->handed[0].outCap, 16);
    } else {
        // A refused request leaves outLen alone.
        EXPECT_EQ(outLen, -12345);
    }
    EXPECT_EQ(controller->calls, expected);
    EXPECT_TRUE(outUntouchedFrom(0));
}

const char kValid[] = "{\"signal_id\":\"0130010010\"}";
const char kInvalid[] = "{\"signal_id\":";
// Only the announced bytes are read: the valid text is followed by junk.
const char kValidThenJunk[] = "{\"a\":1}}}}";
// Nested deeper than the JSON library reads (it throws at its limit), open
// only or closed again.
const std::string kTooDeepOpen(1000, '[');
const std::string kTooDeepClosed = std::string(5000, '[') + std::string(5000, ']');
const int kTooDeepOpenLength = static_cast<int>(kTooDeepOpen.size());
const int kTooDeepClosedLength = static_cast<int>(kTooDeepClosed.size());

// 310 is checked in modes 1 and 5, while 320 is checked in modes 3 and 5 only; in mode 1 it hands
// even invalid or too-deep text to the handler. A length of 0 is refused. Of the junk-tailed text,
// 7 bytes give exactly {"a":1}, while 5 give the broken {"a":.
INSTANTIATE_TEST_SUITE_P(
    Requests, JsonRequest,
    testing::Values(JsonCase{310, 1, kValid, sizeof kValid - 1, kHandlerResult, true},
                    JsonCase{310, 1, kInvalid, sizeof kInvalid - 1, -1, false},
                    JsonCase{310, 5, kValid, sizeof kValid - 1, kHandlerResult, true},
                    JsonCase{310, 5, kInvalid, sizeof kInvalid - 1, -1, false},
                    JsonCase{310, 5, kValidThenJunk, 7, kHandlerResult, true},
                    JsonCase{310, 5, kValidThenJunk, 5, -1, false},
                    JsonCase{310, 1, kValid, 0, -1, false},
                    JsonCase{320, 1, kValid, sizeof kValid - 1, kHandlerResult, true},
                    JsonCase{320, 1, kInvalid, sizeof kInvalid - 1, kHandlerResult, true},
                    JsonCase{320, 5, kValid, sizeof kValid - 1, kHandlerResult, true},
                    JsonCase{320, 5, kInvalid, sizeof kInvalid - 1, -1, false},
                    JsonCase{320, 3, kInvalid, sizeof kInvalid - 1, -1, false},
                    JsonCase{320, 5, kValidThenJunk, 7, kHandlerResult, true},
                    JsonCase{310, 1, kTooDeepOpen.c_str(), kTooDeepOpenLength, -1, false},
                    JsonCase{310, 5, kTooDeepClosed.c_str(), kTooDeepClosedLength, -1, false},
                    JsonCase{320, 5, kTooDeepOpen.c_str(), kTooDeepOpenLength, -1, false},
                    JsonCase{320, 3, kTooDeepClosed.c_str(), kTooDeepClosedLength, -1, false},
                    JsonCase{320, 1, kTooDeepOpen.c_str(), kTooDeepOpenLength, kHandlerResult,
                             true}));

// ---- request data too short or missing is refused ---------------------------

struct RefusedCase {
    int code;
    bool withData;
    int inLen;
    const char* reason;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.code << (c.withData ? " data " : " null ") << c.inLen;
}

class RefusedRequest : public IoControl, public testing::WithParamInterface<RefusedCase> {};

// In modes 1 and 5 alike, a refused request returns -1 and prints its code line and reason. It
// changes no state, result, expectation, outLen or buffer, makes no controller call and leaves
// nothing pending.
TEST_P(RefusedRequest, ChangesNothing)
{
    const RefusedCase& c = GetParam();
    for (const int mode : {1, 5}) {
        SCOPED_TRACE(mode);
        unit.device.b_mode_ = mode;
        unit.device.pollState_ = 24;
        unit.device.writeResult_ = 1;
        unit.device.writeExpect_ = 170;
        const std::uint16_t data[] = {13, 170, 171};
        EXPECT_EQ(request(c.code, c.withData ? data : nullptr, c.inLen, 16), -1);
        EXPECT_EQ(printed, line(c.code) + c.reason + "\n");
        EXPECT_EQ(unit.device.pollState_, 24);
        EXPECT_EQ(unit.device.writeResult_, 1);
        EXPECT_EQ(unit.device.writeExpect_, 170);
        EXPECT_EQ(outLen, -12345);
        EXPECT_TRUE(outUntouchedFrom(0));
        EXPECT_TRUE(controller->calls.empty());
        EXPECT_FALSE(controller->hasPending());
    }
}

// Both write codes are refused below 4 bytes. A null data pointer is refused for any positive
// length, and a negative length for each of the four codes.
INSTANTIATE_TEST_SUITE_P(
    ShortOrMissingData, RefusedRequest,
    testing::Values(RefusedCase{206, true, 0, "quorlax::DeviceIoControl refused, request shorter than 4 bytes: 0"},
                    RefusedCase{206, true, 2, "quorlax::DeviceIoControl refused, request shorter than 4 bytes: 2"},
                    RefusedCase{206, true, 3, "quorlax::DeviceIoControl refused, request shorter than 4 bytes: 3"},
                    RefusedCase{210, true, 2, "quorlax::DeviceIoControl refused, request shorter than 4 bytes: 2"},
                    RefusedCase{210, true, 3, "quorlax::DeviceIoControl refused, request shorter than 4 bytes: 3"},
                    RefusedCase{206, false, 4, "quorlax::DeviceIoControl refused, no request data for length 4"},
                    RefusedCase{210, false, 6, "quorlax::DeviceIoControl refused, no request data for length 6"},
                    RefusedCase{310, false, 10, "quorlax::DeviceIoControl refused, no request data for length 10"},
                    RefusedCase{320, false, 10, "quorlax::DeviceIoControl refused, no request data for length 10"},
                    RefusedCase{206, true, -4, "quorlax::DeviceIoControl refused, negative request length -4"},
                    RefusedCase{210, true, -1, "quorlax::DeviceIoControl refused, negative request length -1"},
                    RefusedCase{310, true, -1, "quorlax::DeviceIoControl refused, negative request length -1"},
                    RefusedCase{320, true, -8, "quorlax::DeviceIoControl refused, negative request length -8"}));

}  // namespace
