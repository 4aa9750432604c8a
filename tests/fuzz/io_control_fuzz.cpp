// DeviceIoControl with any code, request bytes, request length and answer
// capacity, in each mode, before or after a poll cycle; then the write it
// may have started is carried out and the next cycle runs.

#include "FuzzSupport.h"

#include "host/IoControlCodes.h"

namespace {

int chooseCode(fuzz::Input& input)
{
    using namespace iocontrol;
    const int codes[] = {kWriteRegister, kWriteRegisters, kJsonRequest, kJsonRequestByMode,
                         kDocumentText,  kDocumentAddress, 0,           -1};
    const int chosen = codes[input.byte() % 8];
    if (chosen != -1) {
        return chosen;
    }
    const int high = input.word();
    return (high << 16) | input.word();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::prepareProcess();
    fuzz::Input input(data, size);
    const std::uint8_t setup = input.byte();
    const int modes[] = {1, 3, 5, 0};
    const int code = chooseCode(input);
    const std::size_t capacity = input.word();
    const std::uint8_t lengthChoice = input.byte();
    const std::vector<std::uint8_t> request = input.rest();

    fuzz::FuzzDevice unit;
    unit.configure(modes[setup % 4]);
    if ((setup & 0x10) != 0) {
        unit.runCycle();
    }
    if ((setup & 0x20) != 0) {
        unit.device.RefreshStatus();  // a cycle left waiting for its first reply
    }

    // The request exactly as long as its bytes, or a length the caller got wrong
    // downwards (negative included); never longer than the bytes there are.
    int inLength = static_cast<int>(request.size());
    if (lengthChoice >= 0xF0) {
        inLength = 0xEF - lengthChoice;
    } else if (lengthChoice >= 0xE0) {
        inLength = std::min<int>(inLength, lengthChoice - 0xE0);
    }
    // An exactly sized heap block, so writing past the capacity is caught.
    std::unique_ptr<std::uint8_t[]> answer(capacity > 0 ? new std::uint8_t[capacity] : nullptr);
    int answerLength = -12345;
    const int result = unit.device.DeviceIoControl(code, request.empty() ? nullptr : request.data(),
                                                   inLength, answer.get(),
                                                   static_cast<int>(capacity), answerLength);
    if (result == 0 && (answerLength < 0 || static_cast<std::size_t>(answerLength) > capacity) &&
        code != iocontrol::kWriteRegister && code != iocontrol::kWriteRegisters &&
        code != iocontrol::kJsonRequest && code != iocontrol::kJsonRequestByMode) {
        fuzz::fail("code " + std::to_string(code) + " succeeded with answer length " +
                   std::to_string(answerLength) + " for capacity " + std::to_string(capacity));
    }
    unit.controller->runUntilIdle(unit.unit);
    unit.runCycle();
    unit.checkDocument();
    return 0;
}
