/*
 * Checks a value against a register's declared allowance, turning a breach into a sentence for
 * people. Also reads register values back out of a unit's record through a fixed table of offsets.
 */
#include "site/WritableRange.h"

#include <algorithm>
#include <tuple>

std::string WritableRange::refusal(long long value) const
{
    // A non-empty list wins, and min and max are not consulted then. Example: with values {85,
    // 170}, the value 100 gives "takes only 85, 170, not 100".
    if (!values.empty()) {
        if (std::find(values.begin(), values.end(), value) != values.end()) {
            return {};
        }
        std::string allowed;
        for (const std::uint16_t each : values) {
            allowed += (allowed.empty() ? "" : ", ") + std::to_string(each);
        }
        return "register " + std::to_string(address) + " (" + name + ") takes only " + allowed +
               ", not " + std::to_string(value);
    }
    if (value < min || value > max) {
        return "register " + std::to_string(address) + " (" + name + ") takes " +
               std::to_string(min) + " to " + std::to_string(max) + ", not " +
               std::to_string(value);
    }
    return {};
}

bool WritableRange::operator==(const WritableRange& other) const
{
    return std::tie(address, name, values, min, max) ==
           std::tie(other.address, other.name, other.values, other.min, other.max);
}

std::optional<std::uint16_t> registerInRecord(const std::vector<unsigned char>& record,
                                              int address)
{
    // The settings the poll cycle reads, by register, and where the record
    // keeps each (after the 4-byte data ID, little-endian words).
    static const struct {
        int address;
        std::size_t offset;
    } kSettings[] = {{1, 4},   {2, 6},   {3, 8},   {4, 10},  {7, 12},
                     {8, 14},  {9, 16},  {10, 18}, {13, 20}, {14, 22}};
    for (const auto& setting : kSettings) {
        // The low byte comes first: offsets 20 and 21 holding 0x2C and 0x01 give 300. A register
        // not in the table, or a record too short for its word, gives none.
        if (setting.address == address && record.size() >= setting.offset + 2) {
            return static_cast<std::uint16_t>(record[setting.offset] |
                                              (record[setting.offset + 1] << 8));
        }
    }
    return std::nullopt;
}
