/*
 * Builds the one-line text form of each call: the small formatters (quoted, number, flag, hex,
 * registers) turn single values into tokens, and each call builder joins its name and those tokens
 * with single spaces. No state is shared, so every function only reads its arguments and returns a
 * new string.
 */
#include "wire/CallLine.h"

#include <cstdio>

namespace callline {

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        // The byte is taken unsigned so that bytes of 0x80 and above, such as those in UTF-8
        // sequences, are not seen as below 0x20 where char is signed; they fall through to the
        // default branch and are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string number(float value)
{
    char text[32];
    // %g drops trailing zeros and switches to an exponent for very large or small values: 1.5f
    // prints as "1.5", 0.1f as "0.100000001" and 1e10f as "1e+10".
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

std::string flag(bool value) { return value ? "true" : "false"; }

std::string hex(const unsigned char* bytes, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    // Two lowercase digits per byte, high nibble first: {0x0a, 0xff} gives "0aff", and a length of
    // 0 gives an empty string.
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string registers(const unsigned short* values, std::size_t count)
{
    std::string out;
    // Decimal values separated by single spaces, with none before or after: {1, 300} gives "1
    // 300".
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += std::to_string(values[i]);
    }
    return out;
}

std::string read(int start, int count)
{
    return "read " + std::to_string(start) + " " + std::to_string(count);
}

std::string write(int address, int value)
{
    return "write " + std::to_string(address) + " " + std::to_string(value);
}

std::string writeMany(int start, int count, const unsigned short* values)
{
    std::string line = "write-many " + std::to_string(start) + " " + std::to_string(count);
    // With a count of 0 the line ends after the count, as in "write-many 5 0", and `values` is not
    // read.
    if (count > 0) {
        line += " " + registers(values, static_cast<std::size_t>(count));
    }
    return line;
}

std::string reply(const unsigned short* values, std::size_t count)
{
    std::string line = "reply";
    // A reply with no values is just "reply", with no trailing space.
    if (count > 0) {
        line += " " + registers(values, count);
    }
    return line;
}

std::string error(const std::string& reason) { return "error " + reason; }

std::string sendSP(int kind, const unsigned char* data, unsigned int length, bool sendFlag)
{
    // `length` is both printed and used as the number of bytes to hex; for example, kind 2 with
    // bytes 01 02 ff and a true flag gives "SendSP 2 3 true 0102ff".
    return "SendSP " + std::to_string(kind) + " " + std::to_string(length) + " " +
           flag(sendFlag) + " " + hex(data, length);
}

std::string checkThreshold(const std::string& id, const std::string& name, float value,
                           int kind)
{
    // Texts are quoted and the value keeps 9 significant digits: id "a", name "b", 2.5 and kind 1
    // give CheckThreshold "a" "b" 2.5 1.
    return "CheckThreshold " + quoted(id) + " " + quoted(name) + " " + number(value) + " " +
           std::to_string(kind);
}

std::string checkThresholdBool(int level, const std::string& first, const std::string& second,
                               const std::string& third, const std::string& fourth, bool state,
                               unsigned short sequence)
{
    return "CheckThresholdBool " + std::to_string(level) + " " + quoted(first) + " " +
           quoted(second) + " " + quoted(third) + " " + quoted(fourth) + " " + flag(state) +
           " " + std::to_string(sequence);
}

std::string checkAOReport(const std::string& id, float value)
{
    return "CheckAOReport " + quoted(id) + " " + number(value);
}

std::string doBatchCheckThreshold(std::size_t entries)
{
    return "DoBatchCheckThreshold " + std::to_string(entries);
}

std::string saveDeviceHistory(unsigned int length)
{
    return "SaveDeviceHistory " + std::to_string(length);
}

std::string deviceIoControl(int code) { return "DeviceIoControl " + std::to_string(code); }

}  // namespace callline
