/*
 * Reads a registers file into a map from address to the value the unit stores. The text is parsed
 * as strict JSON. Each key becomes an address, either from its digits or as a field name, and each
 * value must be a whole number within that register's range. Two keys that name one register are
 * refused. Every problem throws a std::runtime_error whose message starts with the origin and, for
 * a bad key, names the key.
 */
#include "sim/RegistersFile.h"

#include "host/StrictJson.h"
#include "sim/RegisterNames.h"
#include "wire/InMemoryUnit.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <json/value.h>
#include <sstream>
#include <stdexcept>

namespace {

std::runtime_error fileError(const std::string& origin, const std::string& what)
{
    return std::runtime_error(origin + ": " + what);
}

std::runtime_error keyError(const std::string& origin, const std::string& key,
                            const std::string& what)
{
    return fileError(origin, "key \"" + key + "\": " + what);
}

bool allDigits(const std::string& key)
{
    // At most five digits, so std::stoi cannot overflow. A longer all-digit key such as "000022"
    // falls through to the field lookup and is refused there.
    if (key.empty() || key.size() > 5) {
        return false;
    }
    for (char c : key) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

int addressOfKey(const std::string& origin, const std::string& key)
{
    // "22" and "022" both give register 22; if both are given, the duplicate check refuses the
    // second.
    if (allDigits(key)) {
        const int address = std::stoi(key);
        if (!InMemoryUnit::holds(address)) {
            throw keyError(origin, key, "register " + key + " is outside the unit's registers " +
                                            std::to_string(InMemoryUnit::kFirstRegister) + " to " +
                                            std::to_string(InMemoryUnit::kLastRegister));
        }
        return address;
    }
    // Any key with a non-digit, such as "-1" or " 22", is taken as a field name.
    const int address = registerOfField(key);
    if (address == 0) {
        throw keyError(origin, key, "neither a register number nor a field of the unit record");
    }
    return address;
}

std::string numberText(const Json::Value& value)
{
    // Whole numbers print exactly; only other values go through the double's stream form.
    if (value.isInt64()) {
        return std::to_string(value.asInt64());
    }
    if (value.isUInt64()) {
        return std::to_string(value.asUInt64());
    }
    std::ostringstream text;
    text << value.asDouble();
    return text.str();
}

unsigned short valueOfKey(const std::string& origin, const std::string& key, int address,
                          const Json::Value& value)
{
    // A JSON 22.0 counts as whole. 22.5, strings and null do not, and booleans are refused
    // explicitly.
    const bool whole = value.isInt64() || value.isUInt64() ||
                       (value.isDouble() && value.isIntegral());
    if (value.isBool() || !whole) {
        throw keyError(origin, key, "the value must be a whole number");
    }
    // Only registers 22 and 24 take negative values.
    const long long lowest = isSignedRegister(address) ? -32768 : 0;
    const long long highest = isSignedRegister(address) ? 32767 : 65535;
    const double number = value.asDouble();
    if (number < static_cast<double>(lowest) || number > static_cast<double>(highest)) {
        throw keyError(origin, key, "value " + numberText(value) + " is outside " + std::to_string(lowest) + " to " +
                                        std::to_string(highest));
    }
    // A negative value is kept in two's complement: -5 for register 22 is stored as 65531.
    return static_cast<unsigned short>(static_cast<long long>(number));
}

}  // namespace

std::map<int, unsigned short> parseRegisters(const std::string& text, const std::string& origin)
{
    Json::Value root;
    if (const auto error = readStrictJson(text, root)) {
        throw fileError(origin, "not valid JSON: Line " + std::to_string(error->line) + ", Column " +
                                    std::to_string(error->column) + ": " + error->what);
    }
    if (!root.isObject()) {
        throw fileError(origin, "must hold one JSON object of register or field name to value");
    }

    std::map<int, unsigned short> registers;
    std::map<int, std::string> keyOfAddress;
    for (const auto& key : root.getMemberNames()) {
        const int address = addressOfKey(origin, key);
        // Catches different keys for one register, such as "22" and "return_air_temp".
        const auto earlier = keyOfAddress.find(address);
        if (earlier != keyOfAddress.end()) {
            throw keyError(origin, key, "register " + std::to_string(address) +
                                            " is already given by key \"" + earlier->second + "\"");
        }
        keyOfAddress[address] = key;
        // The key is checked before its value, so a bad key is reported even when its value is
        // also bad.
        registers[address] = valueOfKey(origin, key, address, root[key]);
    }
    return registers;
}

std::map<int, unsigned short> loadRegistersFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw fileError(path, std::string("cannot open: ") + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file reads as empty text here and is left to the JSON check.
    if (in.bad()) {
        throw fileError(path, std::string("cannot read: ") + std::strerror(errno));
    }
    return parseRegisters(text.str(), path);
}
