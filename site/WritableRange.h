#pragma once
// What an outlet may write to one register of a unit, as the site file's
// "writable" declares it: {"register": 1, "name": "set-point temperature
// (0.1 °C)", "min": 180, "max": 300} or {"register": 13, "name": "unit
// on/off", "values": [85, 170]}. A register listed as a plain number has
// no range: MQTT may write it, the page and the web API may not.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct WritableRange {
    int address = 0;
    std::string name;  // for people; "register N" when the file names none
    // Either the values allowed one by one, or min to max.
    std::vector<std::uint16_t> values;
    int min = 0;
    int max = 65535;

    // Why `value` may not be written (empty: it may).
    std::string refusal(long long value) const;
    bool operator==(const WritableRange& other) const;
};

// The value of a holding register as a completed cycle read it, from the
// unit's 93-byte record; none for a register the record does not mirror.
std::optional<std::uint16_t> registerInRecord(const std::vector<unsigned char>& record,
                                              int address);
