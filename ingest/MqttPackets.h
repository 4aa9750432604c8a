#pragma once
// The few MQTT 3.1.1 packets the sink speaks, as bytes and back. The sink
// has its own client because it must acknowledge a message only after the
// database committed it, and the client library acknowledges on receipt.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class PacketType : std::uint8_t {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Subscribe = 8,
    Suback = 9,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

struct Packet {
    std::uint8_t type = 0;   // PacketType, or another the sink ignores
    std::uint8_t flags = 0;  // the low four bits of the first byte
    std::string body;        // after the remaining length
};

struct ConnectRequest {
    std::string clientId;
    int keepAliveSeconds = 60;
    bool cleanSession = false;
    std::string user;      // empty: none
    std::string password;  // only with a user
};

std::string connectPacket(const ConnectRequest& request);
std::string subscribePacket(std::uint16_t packetId, const std::vector<std::string>& filters,
                            int qos);
std::string pubackPacket(std::uint16_t packetId);
std::string pingPacket();
std::string disconnectPacket();

// Takes one whole packet off the front of `buffer`; nothing while it is not
// all there. Throws std::runtime_error for a length no packet can have.
std::optional<Packet> takePacket(std::string& buffer);

struct Connack {
    bool sessionPresent = false;
    int returnCode = 0;
};
struct Publish {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool duplicate = false;
    bool retained = false;
    std::uint16_t packetId = 0;  // QoS 1 and 2 only
};

// Throw std::runtime_error for a packet that is not well formed.
Connack readConnack(const Packet& packet);
Publish readPublish(const Packet& packet);
// The return codes of a SUBACK, one per filter (0x80: refused).
std::vector<int> readSuback(const Packet& packet, std::uint16_t& packetId);

// What a CONNACK's return code means.
std::string connackReason(int returnCode);
