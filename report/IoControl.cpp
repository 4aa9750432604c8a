// The host's I/O-control requests: register writes and their
// acknowledgement, JSON requests passed on to the host, and the unit
// document as text or as an address.

#include "device/quorlax.h"
#include "host/DiagnosticLine.h"
#include "host/IoControlCodes.h"

#include <cstdint>
#include <cstring>
#include <json/reader.h>
#include <json/writer.h>
#include <mutex>
#include <string>

namespace {

using namespace iocontrol;

// A register write needs an address and at least one value.
constexpr int kWriteRequestMinimum = 4;

std::uint16_t requestWord(const void* in, int index)
{
    std::uint16_t word;
    std::memcpy(&word, static_cast<const unsigned char*>(in) + index * 2, sizeof word);
    return word;
}

// Request data that cannot hold what the code needs is refused before the
// device changes anything; the returned text says why, empty when usable.
std::string requestDataFault(int code, const void* in, int inLen)
{
    if (inLen < 0) {
        return "quorlax::DeviceIoControl refused, negative request length " +
               std::to_string(inLen);
    }
    const bool isWrite = code == kWriteRegister || code == kWriteRegisters;
    if (isWrite && inLen < kWriteRequestMinimum) {
        return "quorlax::DeviceIoControl refused, request shorter than " +
               std::to_string(kWriteRequestMinimum) + " bytes: " + std::to_string(inLen);
    }
    if (in == nullptr && inLen > 0) {
        return "quorlax::DeviceIoControl refused, no request data for length " +
               std::to_string(inLen);
    }
    return {};
}

bool isValidJson(const void* in, int inLen)
{
    const char* text = static_cast<const char*>(in);
    const std::string document = inLen > 0 ? std::string(text, static_cast<std::size_t>(inLen))
                                           : std::string();
    Json::Value parsed;
    Json::Reader reader;
    // The reader throws, rather than fails, on text nested deeper than its
    // limit: such a request is as unusable as any other invalid text.
    try {
        return reader.parse(document, parsed, true);
    } catch (const Json::Exception&) {
        return false;
    }
}

std::string compactText(const Json::Value& document)
{
    // Hosts read the one-line form with its closing line feed that this
    // writer gives; the newer stream writer formats differently.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    return writer.write(document);
#pragma GCC diagnostic pop
}

// The steps every write or JSON request takes first: it gives up a poll
// cycle in progress and forgets the last write's result.
void beginRequest(quorlax& device, int code)
{
    device.pollState_ = code;
    device.writeResult_ = -1;
    device.OpenPort();
}

int writeRegister(quorlax& device, const void* in)
{
    device.writeExpect_ = requestWord(in, 1);
    device.modbus_write_register(requestWord(in, 0), device.writeExpect_);
    return 0;
}

int writeRegisters(quorlax& device, const void* in, int inLen)
{
    const int count = inLen / 2 - 1;
    device.writeExpect_ = count;
    // The values are handed over in place, after the start address.
    const auto* values = static_cast<const unsigned short*>(in) + 1;
    device.modbus_write_registers(requestWord(in, 0), count, values);
    return 0;
}

int documentText(quorlax& device, void* out, int capacity, int& outLen)
{
    device.GenJsonData();
    std::string text;
    {
        std::lock_guard<std::mutex> lock(device.dataMutex_);
        text = compactText(device.jsonData_);
    }
    outLen = static_cast<int>(text.size());
    if (text.size() > static_cast<std::size_t>(capacity)) {
        return -1;
    }
    std::memcpy(out, text.data(), text.size());
    return 0;
}

int documentAddress(quorlax& device, void* out, int capacity, int& outLen)
{
    device.GenJsonData();
    Json::Value* const address = &device.jsonData_;
    outLen = static_cast<int>(sizeof address);
    if (static_cast<std::size_t>(capacity) < sizeof address) {
        return -1;
    }
    std::memcpy(out, &address, sizeof address);
    return 0;
}

// Puts the last write's result where the host's own handler, which gets
// the request next, and its caller can read it.
void lastWriteResult(const quorlax& device, void* out, int capacity, int& outLen)
{
    const std::int32_t result = device.writeResult_;
    if (static_cast<std::size_t>(capacity) < sizeof result) {
        outLen = 0;
        return;
    }
    std::memcpy(out, &result, sizeof result);
    outLen = static_cast<int>(sizeof result);
}

}  // namespace

int quorlax::DeviceIoControl(int code, const void* in, int inLen, void* out, int outCap,
                             int& outLen)
{
    writeDiagnosticLine("quorlax::DeviceIoControl " + std::to_string(code));
    // A missing answer buffer holds nothing, like a negative capacity.
    const int capacity = (out == nullptr || outCap < 0) ? 0 : outCap;

    switch (code) {
    case kWriteRegister:
    case kWriteRegisters:
    case kJsonRequest:
    case kJsonRequestByMode: {
        const std::string fault = requestDataFault(code, in, inLen);
        if (!fault.empty()) {
            writeDiagnosticLine(fault);
            return -1;
        }
        beginRequest(*this, code);
        if (code == kWriteRegister) {
            return writeRegister(*this, in);
        }
        if (code == kWriteRegisters) {
            return writeRegisters(*this, in, inLen);
        }
        // In mode 1 the host's handler judges code 320 itself.
        const bool parse = code == kJsonRequest || b_mode_ != 1;
        if (parse && !isValidJson(in, inLen)) {
            return -1;
        }
        return SMDVDevice::DeviceIoControl(code, in, inLen, out, outCap, outLen);
    }
    case kDocumentText:
        return documentText(*this, out, capacity, outLen);
    case kDocumentAddress:
        return documentAddress(*this, out, capacity, outLen);
    default:
        lastWriteResult(*this, out, capacity, outLen);
        return SMDVDevice::DeviceIoControl(code, in, inLen, out, outCap, outLen);
    }
}

int quorlax::AcknowledgeWrite()
{
    const unsigned int first = regBuffer_[0];
    const unsigned int second = regBuffer_[1];
    const auto expected = static_cast<unsigned int>(writeExpect_);
    const bool good = pollState_ == kWriteRegister
                          ? first == expected
                          : first == kWriteRegistersFunction && second == expected;
    writeResult_ = good ? 1 : 3;
    Reset();
    return 0;
}
