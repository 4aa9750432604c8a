#include "sim/TcpEndpoint.h"

#include "sim/RequestHandler.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kBacklog = 8;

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

TcpEndpoint::TcpEndpoint(const std::string& host, int port)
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
}

TcpEndpoint::~TcpEndpoint()
{
    for (int socket : connections_) {
        ::close(socket);
    }
    ::close(listener_);
    // The context's socket is one of the connections closed above.
    modbus_set_socket(context_, -1);
    modbus_free(context_);
}

void TcpEndpoint::watch(std::vector<pollfd>& descriptors)
{
    descriptors.push_back({listener_, POLLIN, 0});
    for (int socket : connections_) {
        descriptors.push_back({socket, POLLIN, 0});
    }
}

void TcpEndpoint::accept()
{
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0) {
        connections_.push_back(socket);
    }
}

void TcpEndpoint::closeConnection(int socket)
{
    ::close(socket);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), socket),
                       connections_.end());
}

void TcpEndpoint::serve(const std::vector<pollfd>& descriptors, RequestHandler& handler)
{
    std::uint8_t frame[MODBUS_TCP_MAX_ADU_LENGTH];
    for (const pollfd& descriptor : descriptors) {
        if (descriptor.revents == 0) {
            continue;
        }
        if (descriptor.fd == listener_) {
            accept();
            continue;
        }
        if (std::find(connections_.begin(), connections_.end(), descriptor.fd) ==
            connections_.end()) {
            continue;
        }
        modbus_set_socket(context_, descriptor.fd);
        const int length = modbus_receive(context_, frame);
        if (length < 0) {
            // The master hung up or sent something that is not Modbus TCP.
            closeConnection(descriptor.fd);
        } else if (length > 0) {
            handler.handle(context_, frame, length, false);
        }
    }
}
