/*
 * Connects the Modbus master to its controller in both directions. Request calls forward to the
 * bound controller and answer -1 without one. Later, the controller's deliverReply or deliverError
 * hands the outcome to process_payload or on_error. InitSetting reads the optional host settings
 * under "modbus" and checks each against its range.
 */
#include "host/SPModbus.h"

#include "host/SMDController.h"

#include <algorithm>
#include <json/value.h>
#include <stdexcept>
#include <string>

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

int SPModbus::process(unsigned char*, unsigned int) { return 0; }

int SPModbus::modbus_read_registers(int start, int count)
{
    auto bound = controller();
    return bound ? bound->ReadRegisters(*this, start, count) : -1;
}

int SPModbus::modbus_write_register(int address, int value)
{
    auto bound = controller();
    return bound ? bound->WriteRegister(*this, address, value) : -1;
}

int SPModbus::modbus_write_registers(int start, int count, const unsigned short* values)
{
    auto bound = controller();
    return bound ? bound->WriteRegisters(*this, start, count, values) : -1;
}

int SPModbus::deliverReply(const unsigned short* registers, std::size_t count)
{
    // Registers beyond kRegisterCapacity are dropped, so a 130-register reply reaches
    // process_payload as 125 registers and regBuffer_ is written only within its bounds; the count
    // passed on is the kept one.
    const std::size_t kept = std::min(count, kRegisterCapacity);
    std::copy(registers, registers + kept, regBuffer_);
    return process_payload(regBuffer_, static_cast<unsigned int>(kept));
}

int SPModbus::deliverError() { return on_error(); }

namespace {
// The host's own settings live under "modbus"; every other member belongs to
// the device and is left alone.
int readInteger(const Json::Value& settings, const char* key, int fallback, int lowest,
                int highest)
{
    const Json::Value& value = settings[key];
    if (value.isNull()) {
        return fallback;
    }
    // isInt also refuses whole numbers too large for an int, before asInt
    // could fail on them with a less helpful message.
    if (!value.isInt() || value.asInt() < lowest || value.asInt() > highest) {
        throw std::invalid_argument(std::string("host setting \"modbus\".\"") + key +
                                    "\" must be a whole number from " +
                                    std::to_string(lowest) + " to " + std::to_string(highest));
    }
    return value.asInt();
}

EnumParity readParity(const Json::Value& settings, EnumParity fallback)
{
    const Json::Value& value = settings["parity"];
    if (value.isNull()) {
        return fallback;
    }
    // A parity that is not a string, such as a number, falls through to the error in the same way
    // as an unknown letter.
    const std::string text = value.isString() ? value.asString() : std::string();
    if (text == "N") return ParityNone;
    if (text == "E") return ParityEven;
    if (text == "O") return ParityOdd;
    throw std::invalid_argument("host setting \"modbus\".\"parity\" must be \"N\", \"E\" or \"O\"");
}
}  // namespace

bool SPModbus::InitSetting(const Json::Value& setting)
{
    // A setting that is not an object, or one whose "modbus" is missing or null, keeps every
    // current value and succeeds.
    if (!setting.isObject() || setting["modbus"].isNull()) {
        return true;
    }
    const Json::Value& settings = setting["modbus"];
    if (!settings.isObject()) {
        throw std::invalid_argument("host setting \"modbus\" must be an object");
    }
    // Each current member serves as the fallback, so a key that is left out keeps its value; for
    // example, {"baud": 19200} changes only baudRate_.
    const int slave = readInteger(settings, "slave", slaveAddress_, 1, 247);
    const int baud = readInteger(settings, "baud", baudRate_, 1, 4000000);
    const EnumParity parity = readParity(settings, parity_);
    const int dataBits = readInteger(settings, "data_bits", dataBits_, 5, 8);
    const int stopBits = readInteger(settings, "stop_bits", stopBits_, 1, 2);
    // Values are assigned only after every read has passed, so a throw on any key leaves all five
    // settings unchanged; the cast fits because slave is at most 247.
    slaveAddress_ = static_cast<unsigned char>(slave);
    baudRate_ = baud;
    parity_ = parity;
    dataBits_ = dataBits;
    stopBits_ = stopBits;
    return true;
}
