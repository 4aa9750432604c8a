#include "sim/TcpEndpoint.h"

#include "sim/RequestHandler.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Masters that connect while the loop is busy wait here instead of
// having their connection attempts dropped.
constexpr int kBacklog = 64;
constexpr auto kAcceptRetry = std::chrono::milliseconds(500);

// accept() failures that last until something is freed; any other failure
// concerns only the connection that was about to be taken.
bool outOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int millisecondsFrom(TcpConnection::Clock::time_point now, TcpConnection::Clock::time_point then)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(then - now).count();
    // Rounded up, so the loop never wakes just before the moment and waits 0 ms again.
    return static_cast<int>(std::max<long long>(0, left + 1));
}

int boundPort(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// libmodbus reports a host name it cannot resolve as a refused
// connection; say what really went wrong.
std::string listenFailure(const std::string& host, int error)
{
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (resolved != 0) {
        return std::string("unknown host: ") + gai_strerror(resolved);
    }
    freeaddrinfo(found);
    return modbus_strerror(error);
}

}  // namespace

TcpEndpoint::TcpEndpoint(const std::string& host, int port, ConnectionLimits limits)
    : limits_(limits)
{
    const std::string where = host + ":" + std::to_string(port);
    context_ = modbus_new_tcp_pi(host.c_str(), std::to_string(port).c_str());
    if (context_ == nullptr) {
        throw std::runtime_error("cannot listen on " + where + ": " + modbus_strerror(errno));
    }
    listener_ = modbus_tcp_pi_listen(context_, kBacklog);
    if (listener_ < 0) {
        const int error = errno;
        modbus_free(context_);
        throw std::runtime_error("cannot listen on " + where + ": " + listenFailure(host, error));
    }
    port_ = boundPort(listener_);
    // Every waiting connection is taken at once, until accept() says there is none.
    fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
}

TcpEndpoint::~TcpEndpoint()
{
    connections_.clear();
    ::close(listener_);
    // The context only ever borrowed the connections' sockets.
    modbus_set_socket(context_, -1);
    modbus_free(context_);
}

void TcpEndpoint::watch(std::vector<pollfd>& descriptors)
{
    if (!acceptFailing_) {
        descriptors.push_back({listener_, POLLIN, 0});
    }
    for (const TcpConnection& connection : connections_) {
        descriptors.push_back({connection.socket(), POLLIN, 0});
    }
}

int TcpEndpoint::msUntilDue() const
{
    const auto now = Clock::now();
    int due = acceptFailing_ ? millisecondsFrom(now, listenAgainAt_) : -1;
    if (limits_.idleTimeoutMs > 0) {
        const auto idle = std::chrono::milliseconds(limits_.idleTimeoutMs);
        for (const TcpConnection& connection : connections_) {
            const int left = millisecondsFrom(now, connection.lastRequest() + idle);
            due = due < 0 ? left : std::min(due, left);
        }
    }
    return due;
}

bool TcpEndpoint::accept(Clock::time_point now)
{
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0) {
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
            return true;  // that one connection is gone; others may wait
        }
        if (outOfResources(error)) {
            acceptFailing_ = true;
            listenAgainAt_ = now + kAcceptRetry;
            if (failureShown_) {
                return false;
            }
            failureShown_ = true;
            // One write, so the main thread's start line cannot land inside it.
            std::cerr << ("simulator: cannot take a new connection: " +
                          std::string(std::strerror(error)) + "; trying again every " +
                          std::to_string(kAcceptRetry.count()) + " ms\n")
                      << std::flush;
        }
        return false;
    }
    failureShown_ = false;
    if (connections_.size() >= static_cast<std::size_t>(limits_.maxConnections)) {
        // Closed at once, so the master learns it now instead of timing out.
        ::close(socket);
        return true;
    }
    connections_.emplace_back(socket, now);
    return true;
}

bool TcpEndpoint::serveConnection(TcpConnection& connection, RequestHandler& handler,
                                  Clock::time_point now)
{
    if (!connection.receive()) {
        return false;
    }
    std::vector<std::uint8_t> frame;
    for (;;) {
        switch (connection.nextFrame(frame, now)) {
        case TcpConnection::Next::Waiting:
            return true;
        case TcpConnection::Next::NotModbus:
            return false;
        case TcpConnection::Next::Request:
            break;
        }
        if (!connection.canTakeReply()) {
            return false;
        }
        modbus_set_socket(context_, connection.socket());
        handler.handle(context_, frame.data(), static_cast<int>(frame.size()), false);
    }
}

void TcpEndpoint::closeIdle(Clock::time_point now)
{
    if (limits_.idleTimeoutMs <= 0) {
        return;
    }
    const auto idle = std::chrono::milliseconds(limits_.idleTimeoutMs);
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [&](const TcpConnection& connection) {
                                          return now - connection.lastRequest() >= idle;
                                      }),
                       connections_.end());
}

void TcpEndpoint::serve(const std::vector<pollfd>& descriptors, RequestHandler& handler)
{
    auto now = Clock::now();
    if (acceptFailing_ && now >= listenAgainAt_) {
        acceptFailing_ = false;
    }
    std::vector<int> closing;
    for (const pollfd& descriptor : descriptors) {
        if (descriptor.revents == 0) {
            continue;
        }
        if (descriptor.fd == listener_) {
            // At most a backlog's worth per turn, so a flood of connections
            // cannot keep the loop from the masters already connected.
            for (int taken = 0; taken < kBacklog && accept(now); ++taken) {
            }
            continue;
        }
        const auto connection = std::find_if(
            connections_.begin(), connections_.end(),
            [&](const TcpConnection& c) { return c.socket() == descriptor.fd; });
        if (connection == connections_.end()) {
            continue;
        }
        if (!serveConnection(*connection, handler, now)) {
            closing.push_back(descriptor.fd);
        }
        // A delayed reply takes time; the next connection's clock starts after it.
        now = Clock::now();
    }
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [&](const TcpConnection& connection) {
                                          return std::find(closing.begin(), closing.end(),
                                                           connection.socket()) != closing.end();
                                      }),
                       connections_.end());
    closeIdle(now);
}
