/*
 * Turns the line settings into times on the wire and makes replies keep them. received() moves the
 * end of the wire's busy time past each batch of request bytes. send() starts the reply only after
 * that end plus the turnaround, and writes bytes to the descriptor as their character times pass.
 * Both add to the shared character count.
 */
#include "sim/LineEmulation.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

int LineEmulation::bitsPerCharacter() const
{
    // Start bit, data bits, a parity bit unless parity is 'N', then the stop bits: 8N1 gives 10
    // bits, 8E1 gives 11.
    return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits;
}

std::chrono::nanoseconds LineEmulation::characterTime() const
{
    // Multiplying before dividing keeps whole nanoseconds: at 9600 baud and 10 bits, 1e9 * 10 /
    // 9600 = 1041666 ns. The baud rate must not be zero.
    return std::chrono::nanoseconds(1000000000LL * bitsPerCharacter() / baud);
}

std::chrono::nanoseconds LineEmulation::turnaround() const
{
    if (turnaroundMs < 0) {
        // 3.5 character times, taken as 7/2 in integers: about 3.65 ms at 9600 8N1.
        return characterTime() * 7 / 2;
    }
    return std::chrono::nanoseconds(static_cast<long long>(turnaroundMs * 1e6));
}

EmulatedWire::EmulatedWire(const LineEmulation& emulation, WaitUntil waitUntil,
                           std::atomic<std::uint64_t>& characters)
    : character_(emulation.characterTime()),
      turnaround_(emulation.turnaround()),
      waitUntil_(std::move(waitUntil)),
      characters_(characters)
{
}

void EmulatedWire::received(std::size_t count, Clock::time_point now)
{
    // Bytes read while the wire is still busy queue behind the earlier ones, and bytes read on an
    // idle wire count from now. Example: 8 bytes at 9600 8N1 keep the wire busy about 8.3 ms.
    busyUntil_ = std::max(busyUntil_, now) + character_ * static_cast<long long>(count);
    characters_ += count;
}

bool EmulatedWire::send(int line, const std::uint8_t* bytes, std::size_t length)
{
    const Clock::time_point start = std::max(Clock::now(), busyUntil_ + turnaround_);
    std::size_t sent = 0;
    while (sent < length) {
        // A byte is on the far side once its last bit is: hand on every
        // byte whose time has come, then wait for the next one's.
        const auto due = start + character_ * static_cast<long long>(sent + 1);
        if (!waitUntil_(due)) {
            errno = 0;  // stopping, not failing
            return false;
        }
        const auto elapsed = Clock::now() - start;
        // After a late wake-up every byte whose time has passed goes out in one write, and at
        // least one byte is always written.
        const auto ready = std::min<std::size_t>(
            length, static_cast<std::size_t>(elapsed / character_));
        const ssize_t wrote = ::write(line, bytes + sent, std::max(ready, sent + 1) - sent);
        if (wrote < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(wrote);
        characters_ += static_cast<std::size_t>(wrote);
    }
    // Counted from the planned start, not from when writing ended, so the next reply's turnaround
    // keeps the line's own timing.
    busyUntil_ = start + character_ * static_cast<long long>(length);
    return true;
}
