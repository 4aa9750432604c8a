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
    // Not the device's: the unit was announced disconnected while the write
    // waited for its turn, so it was not sent.
    kWriteNotSent = -2,
};

// A result in words, as the console and the journal say it.
inline const char* writeResultWords(int result)
{
    switch (result) {
    case kWriteAcknowledged: return "acknowledged by the unit";
    case kWriteWrongEcho: return "the unit echoed something else";
    case kWriteNoAnswer: return "no answer from the unit";
    case kWriteNotSent: return "not sent, the unit was announced disconnected";
    default: return "unknown result";
    }
}

using WriteCallback = std::function<void(int result)>;

// What the next cycle after an acknowledged write read at its registers:
// confirmed when each showed its new value, else why not ("acknowledged,
// but the next cycle read 85 back at register 13, not 170").
struct ReadBack {
    bool confirmed = false;
    std::string reason;
};
// Told on the unit's line thread, like the write's result.
using ReadBackCallback = std::function<void(const ReadBack&)>;

// Whether a write was taken into its unit's queue; when not, why (and its
// callback is never called).
struct WriteQueueing {
    std::string refusal;  // empty: queued

    explicit operator bool() const { return refusal.empty(); }
};

// At most this many writes wait for one unit; more are refused, so a flood
// of commands neither fills memory nor holds the line.
constexpr std::size_t kMostWaitingWrites = 16;
