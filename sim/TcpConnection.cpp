/*
 * Keeps one TCP master's socket and the bytes it has sent, and cuts them into whole Modbus TCP
 * requests using the header's length field. receive() appends whatever has arrived without
 * blocking, nextFrame() is then called until it stops returning a request, and canTakeReply()
 * checks the socket has room before a reply is written.
 */
#include "sim/TcpConnection.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

TcpConnection::TcpConnection(int socket, Clock::time_point now)
    : socket_(socket), lastRequest_(now)
{
}

TcpConnection::~TcpConnection()
{
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)),
      pending_(std::move(other.pending_)),
      lastRequest_(other.lastRequest_)
{
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept
{
    if (this != &other) {
        if (socket_ >= 0) {
            ::close(socket_);
        }
        socket_ = std::exchange(other.socket_, -1);
        pending_ = std::move(other.pending_);
        lastRequest_ = other.lastRequest_;
    }
    return *this;
}

bool TcpConnection::receive()
{
    std::uint8_t bytes[1024];
    const ssize_t got = ::recv(socket_, bytes, sizeof(bytes), MSG_DONTWAIT);
    if (got < 0) {
        // A read that would block or was interrupted keeps the connection, and any other error
        // drops it.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    if (got == 0) {
        return false;
    }
    // Whole requests are taken out after every read, so what stays behind
    // is at most one incomplete request.
    pending_.insert(pending_.end(), bytes, bytes + got);
    return true;
}

TcpConnection::Next TcpConnection::nextFrame(std::vector<std::uint8_t>& frame,
                                             Clock::time_point now)
{
    // A length field of 6, for example, gives 4 + 2 + 6 = 12 bytes.
    const long length = tcpframing::frameLength(pending_.data(), pending_.size());
    if (length == tcpframing::kMalformed) {
        return Next::NotModbus;
    }
    if (length == tcpframing::kIncomplete) {
        return Next::Waiting;
    }
    frame.assign(pending_.begin(), pending_.begin() + length);
    pending_.erase(pending_.begin(), pending_.begin() + length);
    // Only a whole request counts, so a master sending partial bytes still times out as idle.
    lastRequest_ = now;
    return Next::Request;
}

bool TcpConnection::canTakeReply() const
{
    // A timeout of 0 asks without waiting.
    pollfd descriptor{socket_, POLLOUT, 0};
    return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLOUT) != 0;
}
