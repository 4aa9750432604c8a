#pragma once
// The speed of a real serial line, on a line that has none (a
// pseudo-terminal hands bytes on at once): every byte takes its character
// time on the wire (start bit, data bits, parity bit, stop bits at the baud
// rate), a reply starts only once the request has fully arrived and the
// unit's turnaround has passed, and the line carries one frame at a time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

struct LineEmulation {
    bool on = false;
    int baud = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'
    int dataBits = 8;
    int stopBits = 1;
    // The unit's pause between the end of a request and the start of its
    // reply; negative: the 3.5 characters of silence that end a frame.
    double turnaroundMs = -1;

    // Bits a character takes on the wire.
    int bitsPerCharacter() const;
    std::chrono::nanoseconds characterTime() const;
    std::chrono::nanoseconds turnaround() const;
};

// The wire of one emulated line, kept by its serving thread.
class EmulatedWire {
public:
    using Clock = std::chrono::steady_clock;
    // Waits until the time given; false when the simulator is stopping.
    using WaitUntil = std::function<bool(Clock::time_point)>;

    // `characters` counts every character the wire carries, both ways.
    EmulatedWire(const LineEmulation& emulation, WaitUntil waitUntil,
                 std::atomic<std::uint64_t>& characters);

    // `count` bytes were read at `now`: they arrived one character time
    // after another, once the wire was free.
    void received(std::size_t count, Clock::time_point now);
    // Writes a reply to `line` as the wire carries it: its first byte after
    // the turnaround, each byte a character time after the one before.
    // False when the simulator stops or the line fails (errno set).
    bool send(int line, const std::uint8_t* bytes, std::size_t length);

private:
    std::chrono::nanoseconds character_;
    std::chrono::nanoseconds turnaround_;
    WaitUntil waitUntil_;
    std::atomic<std::uint64_t>& characters_;
    Clock::time_point busyUntil_{};  // the end of the last frame on the wire
};
