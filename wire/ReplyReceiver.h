#pragma once
// Receives the reply to one Modbus request from a TCP connection or a serial
// line, within the deadline of the whole request, and takes it for the
// answer only when it matches the request (see host/ReplyMatch.h).
//
// Over TCP every frame is taken whole by the length in its header; a frame
// with another transaction ID (a late or repeated reply to an earlier
// request) is skipped and reading goes on, so one stray frame costs at most
// the request it arrives in. Over RTU the reply must come from the slave
// asked, with the function asked and a good checksum, and be followed by
// silence. A frame byte for byte the same as the reply to the line's
// previous, different request may be that reply come again (a unit or
// gateway that repeats itself): it must be followed by a longer silence,
// long enough for the real answer to show behind it.

#include "wire/ReplyMatch.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

class Deadline {
public:
    explicit Deadline(int milliseconds)
        : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds))
    {
    }
    // Milliseconds left, 0 once passed.
    int remainingMs() const;

private:
    std::chrono::steady_clock::time_point end_;
};

struct Received {
    ModbusAnswer answer;
    // The link is in an unknown state after this exchange: a TCP stream cut
    // inside a frame (it must be connected again), or a serial line that may
    // still carry the rest of a bad frame (it must fall quiet first).
    bool framingLost = false;
    // Errors that mean the TCP connection is gone.
    bool linkLost = false;
    // RTU: the frame taken, address to checksum (empty when none was).
    std::vector<std::uint8_t> frame;
};

// How long a frame that repeats the previous reply must be followed by
// silence before it is taken: more than a unit's turnaround at 9600 baud.
constexpr int kRepeatedFrameQuietMs = 100;

// Sends `length` bytes on a connected socket; false with errno set when the
// connection fails or the deadline passes.
bool sendWithin(int socket, const std::uint8_t* bytes, std::size_t length,
                const Deadline& deadline);

Received receiveTcpReply(int socket, std::uint16_t transactionId, int unit,
                         const modbusframe::Request& request, const Deadline& deadline);

// `quietMs`: the silence that ends a frame on this line. `previousReply`:
// the frame that answered the line's previous request when that request was
// another one; null otherwise.
Received receiveRtuReply(int line, int slave, const modbusframe::Request& request,
                         const Deadline& deadline, int quietMs,
                         const std::vector<std::uint8_t>* previousReply = nullptr);

// Reads and throws away what arrives until nothing has come for `quietMs`,
// or `atMostMs` have passed.
void drainUntilQuiet(int line, int quietMs, int atMostMs);
