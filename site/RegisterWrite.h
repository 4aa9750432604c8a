#pragma once
// A register write asked of a unit by another thread (an outlet, the
// console). It is queued to the unit's line thread, carried out between
// poll cycles, and its result handed to the callback on that line thread:
// keep the callback short (post it on, do not block).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct RegisterWrite {
    int address = 0;
    // One value is written with code 206, several with code 210.
    std::vector<std::uint16_t> values;

    bool isMultiple() const { return values.size() > 1; }
};

// The device's answer to a write, as code 802 gives it.
enum WriteResult : int {
    kWriteAcknowledged = 1,
    kWriteWrongEcho = 3,
    kWriteNoAnswer = -1,
};

using WriteCallback = std::function<void(int result)>;
