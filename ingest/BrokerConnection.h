#pragma once
// One connection of the sink to a broker: MQTT 3.1.1 over TCP, a lasting
// session (the broker keeps what the sink has not acknowledged while it is
// away, and sends it again), subscriptions at QoS 1, and acknowledgements
// only when the sink says so.

#include "ingest/MqttPackets.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The connection could not be made or was lost: what happened, in words.
class BrokerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BrokerEndpoint {
    std::string host;
    int port = 1883;
    std::string text;  // as configured: "mqtt://HOST:PORT"
};

class BrokerConnection {
public:
    // Connects and waits for the broker's CONNACK. Throws BrokerError.
    BrokerConnection(const BrokerEndpoint& endpoint, const ConnectRequest& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~BrokerConnection();
    BrokerConnection(const BrokerConnection&) = delete;
    BrokerConnection& operator=(const BrokerConnection&) = delete;

    bool sessionPresent() const { return sessionPresent_; }
    // Subscribes at QoS 1 and waits for the SUBACK (messages that come
    // first are kept for next()). Throws BrokerError when refused.
    void subscribe(const std::vector<std::string>& filters);
    // The next message, waiting up to `limit`; pings the broker as the
    // keep-alive needs. Nothing when none came. Throws BrokerError.
    std::optional<Publish> next(std::chrono::milliseconds limit);
    void acknowledge(std::uint16_t packetId);
    // A clean goodbye; the session stays at the broker.
    void disconnect();

private:
    void send(const std::string& bytes);
    // Reads what is there, waiting up to `limit`; false when nothing came.
    bool receive(std::chrono::milliseconds limit);
    std::optional<Packet> nextPacket(std::chrono::steady_clock::time_point deadline);
    void keepAlive();

    int socket_ = -1;
    std::string where_;
    int keepAliveSeconds_ = 60;
    std::string buffer_;
    std::vector<Publish> early_;  // came before a SUBACK
    std::chrono::steady_clock::time_point lastSent_;
    bool sessionPresent_ = false;
    std::uint16_t nextPacketId_ = 1;
};
