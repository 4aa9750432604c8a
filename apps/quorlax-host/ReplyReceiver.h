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
// silence.

#include "host/ReplyMatch.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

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
};

// Sends `length` bytes on a connected socket; false with errno set when the
// connection fails or the deadline passes.
bool sendWithin(int socket, const std::uint8_t* bytes, std::size_t length,
                const Deadline& deadline);

Received receiveTcpReply(int socket, std::uint16_t transactionId, int unit,
                         const modbusframe::Request& request, const Deadline& deadline);

// `quietMs`: the silence that ends a frame on this line.
Received receiveRtuReply(int line, int slave, const modbusframe::Request& request,
                         const Deadline& deadline, int quietMs);

// Reads and throws away what arrives until nothing has come for `quietMs`,
// or `atMostMs` have passed.
void drainUntilQuiet(int line, int quietMs, int atMostMs);
