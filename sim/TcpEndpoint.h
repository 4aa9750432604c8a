#pragma once
// Modbus TCP: a listening socket and the masters connected to it, all
// served by one loop. Requests are gathered per connection without waiting
// on any socket, so one slow or silent master holds up no other.

#include "sim/ConnectionLimits.h"
#include "sim/Endpoint.h"
#include "sim/TcpConnection.h"

#include <modbus.h>
#include <string>

class TcpEndpoint : public Endpoint {
public:
    // Listens on host:port (port 0 = any free one); throws std::runtime_error.
    TcpEndpoint(const std::string& host, int port, ConnectionLimits limits = {});
    ~TcpEndpoint() override;
    TcpEndpoint(const TcpEndpoint&) = delete;
    TcpEndpoint& operator=(const TcpEndpoint&) = delete;

    void watch(std::vector<pollfd>& descriptors) override;
    void serve(const std::vector<pollfd>& descriptors, RequestHandler& handler) override;
    int msUntilDue() const override;
    int port() const override { return port_; }

private:
    using Clock = TcpConnection::Clock;

    // Takes one waiting connection; false when there is none or accept() failed.
    bool accept(Clock::time_point now);
    // False when the connection must be closed.
    bool serveConnection(TcpConnection& connection, RequestHandler& handler,
                         Clock::time_point now);
    void closeIdle(Clock::time_point now);

    modbus_t* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    ConnectionLimits limits_;
    std::vector<TcpConnection> connections_;
    // After accept() failed for want of descriptors or memory the listener
    // rests, instead of waking the loop again and again for nothing.
    Clock::time_point listenAgainAt_{};
    bool acceptFailing_ = false;
    bool failureShown_ = false;  // said once until a connection is taken again
};
