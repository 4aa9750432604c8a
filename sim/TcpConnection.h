#pragma once
// One master connected over TCP: its socket, the bytes of a request not yet
// complete, and when it last sent a whole request. Reading never waits, so
// a master that sends half a request holds up no one else.

#include "sim/TcpFraming.h"

#include <chrono>
#include <cstdint>
#include <vector>

class TcpConnection {
public:
    using Clock = std::chrono::steady_clock;

    // Takes over `socket`, a non-blocking connected socket.
    TcpConnection(int socket, Clock::time_point now);
    ~TcpConnection();
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    int socket() const { return socket_; }

    // Reads what has arrived; false when the master hung up or the socket failed.
    bool receive();

    enum class Next { Request, Waiting, NotModbus };
    // Moves the next complete request into `frame`, or says why there is none.
    Next nextFrame(std::vector<std::uint8_t>& frame, Clock::time_point now);
    // A master that leaves its replies unread fills its socket; another
    // reply could then only be sent in part.
    bool canTakeReply() const;

    Clock::time_point lastRequest() const { return lastRequest_; }

private:
    int socket_ = -1;
    std::vector<std::uint8_t> pending_;
    Clock::time_point lastRequest_;
};
