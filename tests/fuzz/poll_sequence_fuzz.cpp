// Any sequence of what reaches a device between polls: cycles started,
// replies of any length and content, errors, the unit's own answers,
// register writes, document fetches and stored records, in any order.

#include "FuzzSupport.h"

#include "host/IoControlCodes.h"

namespace {

// Only a crash or the document checked at the end counts, so the result and answer length are
// dropped; an empty request is passed as a null pointer with length 0, and the 4096-byte answer
// buffer is fresh on each call.
void ioControl(fuzz::FuzzDevice& unit, int code, const std::vector<std::uint8_t>& request)
{
    std::vector<std::uint8_t> answer(4096);
    int answerLength = 0;
    unit.device.DeviceIoControl(code, request.empty() ? nullptr : request.data(),
                                static_cast<int>(request.size()), answer.data(),
                                static_cast<int>(answer.size()), answerLength);
}

std::vector<unsigned short> registers(fuzz::Input& input)
{
    // Up to a few past what one Modbus reply can hold.
    const std::size_t count = input.byte() % (SPModbus::kRegisterCapacity + 6);
    std::vector<unsigned short> values(count);
    for (auto& value : values) {
        value = input.word();
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::prepareProcess();
    fuzz::Input input(data, size);
    const int modes[] = {1, 3, 5, 0};
    fuzz::FuzzDevice unit;
    // Mode 0 is a choice here along with 1, 3 and 5.
    unit.configure(modes[input.byte() % 4]);

    // At most 256 steps, ending early once the input runs out; each step is chosen by the next
    // byte modulo 10, so a byte of 23 runs case 3.
    for (int step = 0; step < 256 && !input.empty(); ++step) {
        switch (input.byte() % 10) {
        case 0:
            unit.device.RefreshStatus();
            break;
        case 1: {
            const auto values = registers(input);
            // The reply may hold up to five registers more than kRegisterCapacity.
            unit.device.deliverReply(values.data(), values.size());
            break;
        }
        case 2:
            unit.device.deliverError();
            break;
        case 3:
            unit.controller->runNext(unit.unit);
            break;
        case 4:
            unit.controller->runUntilIdle(unit.unit);
            break;
        case 5:
            // The single-register write always gets a request of 4 bytes from the input.
            ioControl(unit, iocontrol::kWriteRegister, input.bytes(4));
            break;
        case 6:
            // The multiple-register write gets a request of 0 to 31 bytes.
            ioControl(unit, iocontrol::kWriteRegisters, input.bytes(input.byte() % 32));
            break;
        case 7:
            ioControl(unit, iocontrol::kDocumentText, {});
            break;
        case 8: {
            // An even byte asks for 93 bytes; an odd one reads another byte, giving a length from
            // 0 to 255.
            const auto stored = input.bytes(input.byte() % 2 == 0 ? 93 : input.byte());
            unit.device.LoadFromCache(stored.empty() ? nullptr : stored.data(),
                                      static_cast<int>(stored.size()));
            break;
        }
        case 9:
            // Sets one of registers 1 to 65 on the unit to a word from the input, between any of
            // the other steps.
            unit.unit.set(1 + input.byte() % 65, input.word());
            break;
        }
    }
    // The document is checked once, after every step has run.
    unit.checkDocument();
    return 0;
}
