/*
 * Keeps one TCP connection to an MQTT broker. The constructor connects with a timeout, sends
 * CONNECT and waits for CONNACK. After that, subscribe() and next() draw packets through
 * nextPacket(), which parses them from buffer_, tops it up with receive(), and calls keepAlive()
 * while it waits. Publishes that arrive before the SUBACK are kept in early_ and handed out first
 * by next(). Socket and parsing errors are rethrown as BrokerError naming the broker.
 */
#include "ingest/BrokerConnection.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Tries each resolved address, IPv4 or IPv6, until one connects. The sockets are non-blocking so
// that poll() can bound the connect; the timeout applies to each address, and the error kept is
// the last one met.
int connectTo(const BrokerEndpoint& endpoint, std::chrono::milliseconds timeout)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    const int looked = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
    if (looked != 0) {
        throw BrokerError("cannot connect to " + endpoint.text + ": " + gai_strerror(looked));
    }
    std::string problem = "no address";
    int connected = -1;
    for (addrinfo* each = found; each != nullptr && connected < 0; each = each->ai_next) {
        const int candidate =
            ::socket(each->ai_family, each->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                     each->ai_protocol);
        if (candidate < 0) {
            problem = std::strerror(errno);
            continue;
        }
        // EINPROGRESS is the usual answer of a non-blocking connect; the outcome is known once the
        // socket becomes writable.
        if (::connect(candidate, each->ai_addr, each->ai_addrlen) != 0 && errno != EINPROGRESS) {
            problem = std::strerror(errno);
            ::close(candidate);
            continue;
        }
        pollfd waiting{candidate, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // Being writable only ends the wait; SO_ERROR tells whether the connect succeeded. When
        // poll() times out, error stays 0 and the message says so.
        if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1 ||
            ::getsockopt(candidate, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            problem = error != 0 ? std::strerror(error) : "no answer in time";
            ::close(candidate);
            continue;
        }
        connected = candidate;
    }
    freeaddrinfo(found);
    if (connected < 0) {
        throw BrokerError("cannot connect to " + endpoint.text + ": " + problem);
    }
    const int on = 1;
    ::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return connected;
}

}  // namespace

BrokerConnection::BrokerConnection(const BrokerEndpoint& endpoint, const ConnectRequest& request,
                                   std::chrono::milliseconds timeout)
    : socket_(connectTo(endpoint, timeout)),
      where_(endpoint.text),
      keepAliveSeconds_(request.keepAliveSeconds)
{
    try {
        send(connectPacket(request));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The CONNACK gets the same timeout as the connect.
        const std::optional<Packet> answer = nextPacket(deadline);
        if (!answer || answer->type != static_cast<std::uint8_t>(PacketType::Connack)) {
            throw BrokerError(where_ + " did not answer the connection as an MQTT broker");
        }
        const Connack connack = readConnack(*answer);
        if (connack.returnCode != 0) {
            throw BrokerError(where_ + " refused the connection: " +
                              connackReason(connack.returnCode));
        }
        sessionPresent_ = connack.sessionPresent;
    } catch (const std::runtime_error& error) {
        ::close(socket_);
        socket_ = -1;
        if (dynamic_cast<const BrokerError*>(&error) != nullptr) throw;
        throw BrokerError(where_ + ": " + error.what());
    }
}

BrokerConnection::~BrokerConnection()
{
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

void BrokerConnection::send(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Loops until every byte is out. MSG_NOSIGNAL turns a closed peer into an error instead of
        // SIGPIPE, and a full buffer waits up to 10 s for room.
        const ssize_t wrote = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd waiting{socket_, POLLOUT, 0};
            if (::poll(&waiting, 1, 10000) != 1) {
                throw BrokerError("the connection to " + where_ + " takes nothing more");
            }
            continue;
        }
        throw BrokerError("the connection to " + where_ + " was lost (" + std::strerror(errno) + ")");
    }
    // Set only after a whole packet has gone out; keepAlive() measures from here.
    lastSent_ = std::chrono::steady_clock::now();
}

bool BrokerConnection::receive(std::chrono::milliseconds limit)
{
    pollfd waiting{socket_, POLLIN, 0};
    // A negative limit is clamped to 0. Returns false on timeout or interruption, true when up to
    // 64 KiB were appended to buffer_.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long>(0, limit.count())));
    if (ready < 0 && errno == EINTR) {
        return false;
    }
    if (ready <= 0) {
        return false;
    }
    char chunk[65536];
    const ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
    // recv() returning 0 means the broker closed the connection in order.
    if (got == 0) {
        throw BrokerError("the connection to " + where_ + " was closed by the broker");
    }
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        throw BrokerError("the connection to " + where_ + " was lost (" + std::strerror(errno) + ")");
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

std::optional<Packet> BrokerConnection::nextPacket(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        std::optional<Packet> packet;
        try {
            packet = takePacket(buffer_);
        } catch (const std::runtime_error& error) {
            throw BrokerError(where_ + ": " + error.what());
        }
        if (packet) {
            return packet;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        // Called inside the wait loop, so pings go out even during a long wait for a packet.
        keepAlive();
        // Wakes for the keep-alive at least every second.
        const auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                        std::chrono::seconds(1));
        // The extra millisecond stops a wait that duration_cast rounds down, such as 0.4 ms to 0,
        // from turning poll() into a busy loop.
        receive(std::chrono::duration_cast<std::chrono::milliseconds>(wait) +
                std::chrono::milliseconds(1));
    }
}

void BrokerConnection::keepAlive()
{
    // Half the keep-alive: the broker gives up after one and a half.
    if (std::chrono::steady_clock::now() - lastSent_ >= std::chrono::seconds(keepAliveSeconds_) / 2) {
        // For example, with a keep-alive of 60 s, a ping goes out once 30 s pass with nothing
        // sent.
        send(pingPacket());
    }
}

void BrokerConnection::subscribe(const std::vector<std::string>& filters)
{
    // A 16-bit counter, so it wraps after 65535.
    const std::uint16_t packetId = nextPacketId_++;
    send(subscribePacket(packetId, filters, 1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::optional<Packet> packet = nextPacket(deadline);
        if (!packet) {
            throw BrokerError(where_ + " did not confirm the subscription");
        }
        // Publishes arriving before the SUBACK are kept in order for next().
        if (packet->type == static_cast<std::uint8_t>(PacketType::Publish)) {
            try {
                early_.push_back(readPublish(*packet));
            } catch (const std::runtime_error& error) {
                throw BrokerError(where_ + ": " + error.what());
            }
            continue;
        }
        // Other packets, such as PINGRESP, are passed over while waiting.
        if (packet->type != static_cast<std::uint8_t>(PacketType::Suback)) {
            continue;
        }
        std::uint16_t answered = 0;
        const std::vector<int> codes = readSuback(*packet, answered);
        for (std::size_t i = 0; i < codes.size() && i < filters.size(); ++i) {
            // 0x80 is MQTT's failure code for a filter; codes match the filters by position.
            if (codes[i] == 0x80) {
                throw BrokerError(where_ + " refused the subscription to " + filters[i] +
                                  " (check the broker's access control)");
            }
        }
        return;
    }
}

std::optional<Publish> BrokerConnection::next(std::chrono::milliseconds limit)
{
    // Publishes held back during subscribe() come out first, oldest first.
    if (!early_.empty()) {
        Publish first = std::move(early_.front());
        early_.erase(early_.begin());
        return first;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::optional<Packet> packet = nextPacket(deadline);
        if (!packet) {
            return std::nullopt;
        }
        if (packet->type == static_cast<std::uint8_t>(PacketType::Publish)) {
            try {
                return readPublish(*packet);
            } catch (const std::runtime_error& error) {
                throw BrokerError(where_ + ": " + error.what());
            }
        }
        // PINGRESP and anything else the sink does not act on.
    }
}

// The PUBACK that QoS 1 delivery expects for a publish.
void BrokerConnection::acknowledge(std::uint16_t packetId) { send(pubackPacket(packetId)); }

void BrokerConnection::disconnect()
{
    try {
        // A send failure is swallowed, so disconnect() does not throw.
        send(disconnectPacket());
    } catch (const BrokerError&) {
        // Gone already: the session stays at the broker all the same.
    }
}
