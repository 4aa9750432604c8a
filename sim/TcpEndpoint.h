#pragma once
// Modbus TCP: a listening socket and the masters connected to it, each
// answered in turn on the one libmodbus context.

#include "sim/Endpoint.h"

#include <modbus.h>
#include <string>

class TcpEndpoint : public Endpoint {
public:
    // Listens on host:port (port 0 = any free one); throws std::runtime_error.
    TcpEndpoint(const std::string& host, int port);
    ~TcpEndpoint() override;
    TcpEndpoint(const TcpEndpoint&) = delete;
    TcpEndpoint& operator=(const TcpEndpoint&) = delete;

    void watch(std::vector<pollfd>& descriptors) override;
    void serve(const std::vector<pollfd>& descriptors, RequestHandler& handler) override;
    int port() const override { return port_; }

private:
    void accept();
    void closeConnection(int socket);

    modbus_t* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> connections_;
};
