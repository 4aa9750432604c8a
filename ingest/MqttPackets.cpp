/*
 * Encodes the MQTT 3.1.1 packets the sink sends and decodes the ones it reads. Every packet is a
 * first byte, with the type in the high four bits and flags in the low four, followed by the
 * variable-length remaining length and then the body. Strings inside a body carry a two-byte
 * big-endian length. takePacket splits a byte stream into whole packets and leaves a partial one
 * in the buffer until more bytes arrive. The read functions then decode a packet's body according
 * to its type.
 */
#include "ingest/MqttPackets.h"

#include <stdexcept>

namespace {

// 128^4 - 1: the most that four 7-bit length groups can encode.
constexpr std::size_t kLargestRemainingLength = 268435455;  // four bytes of length

// Writes the length 7 bits at a time, low group first, setting 0x80 on every group but the last.
// For example, a 200-byte body gives 0xC8 0x01, because 200 % 128 = 72 with the continuation bit
// set, followed by 1.
std::string withLength(std::uint8_t first, const std::string& body)
{
    std::string packet(1, static_cast<char>(first));
    std::size_t length = body.size();
    do {
        std::uint8_t byte = length % 128;
        length /= 128;
        if (length > 0) byte |= 0x80;
        packet += static_cast<char>(byte);
    } while (length > 0);
    return packet + body;
}

// High byte first, as MQTT's two-byte integers are.
std::string twoBytes(std::size_t value)
{
    return std::string{static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

std::string counted(const std::string& text) { return twoBytes(text.size()) + text; }

// Throws when fewer than two bytes remain at `at`, so a short body cannot be read past its end.
std::size_t readTwo(const std::string& body, std::size_t at)
{
    if (at + 2 > body.size()) {
        throw std::runtime_error("a packet ends too soon");
    }
    return (static_cast<std::size_t>(static_cast<unsigned char>(body[at])) << 8) |
           static_cast<unsigned char>(body[at + 1]);
}

}  // namespace

std::string connectPacket(const ConnectRequest& request)
{
    // 0x02 requests a clean session. 0x80 and 0x40 are the user-name and password flags; both are
    // set whenever a user is given, so a user always comes with a counted password, even an empty
    // one.
    std::uint8_t flags = request.cleanSession ? 0x02 : 0x00;
    if (!request.user.empty()) {
        flags |= 0x80;
        flags |= 0x40;
    }
    // The protocol name "MQTT" followed by protocol level 4, which identifies 3.1.1.
    std::string body = counted("MQTT") + std::string(1, 4) + std::string(1, static_cast<char>(flags)) +
                       twoBytes(static_cast<std::size_t>(request.keepAliveSeconds)) +
                       counted(request.clientId);
    if (!request.user.empty()) {
        body += counted(request.user) + counted(request.password);
    }
    return withLength(static_cast<std::uint8_t>(PacketType::Connect) << 4, body);
}

std::string subscribePacket(std::uint16_t packetId, const std::vector<std::string>& filters,
                            int qos)
{
    std::string body = twoBytes(packetId);
    for (const std::string& filter : filters) {
        body += counted(filter) + std::string(1, static_cast<char>(qos));
    }
    // MQTT requires the flags 0x02 in a SUBSCRIBE's first byte.
    return withLength((static_cast<std::uint8_t>(PacketType::Subscribe) << 4) | 0x02, body);
}

std::string pubackPacket(std::uint16_t packetId)
{
    return withLength(static_cast<std::uint8_t>(PacketType::Puback) << 4, twoBytes(packetId));
}

std::string pingPacket() { return withLength(static_cast<std::uint8_t>(PacketType::Pingreq) << 4, ""); }

std::string disconnectPacket()
{
    return withLength(static_cast<std::uint8_t>(PacketType::Disconnect) << 4, "");
}

std::optional<Packet> takePacket(std::string& buffer)
{
    std::size_t length = 0;
    std::size_t multiplier = 1;
    std::size_t at = 1;
    // The length bytes start at index 1. Running out of bytes mid-length returns nothing. A fifth
    // length byte throws. For example, 0x30 0x05 followed by five bytes gives length 5 and start
    // 2.
    for (;; ++at) {
        if (at >= buffer.size()) {
            return std::nullopt;
        }
        if (at > 4) {
            throw std::runtime_error("the broker sent a packet length longer than four bytes");
        }
        const auto byte = static_cast<unsigned char>(buffer[at]);
        length += (byte & 0x7f) * multiplier;
        multiplier *= 128;
        if ((byte & 0x80) == 0) {
            break;
        }
    }
    if (length > kLargestRemainingLength) {
        throw std::runtime_error("the broker sent a packet too long to be MQTT");
    }
    const std::size_t start = at + 1;
    if (buffer.size() < start + length) {
        return std::nullopt;
    }
    Packet packet;
    const auto first = static_cast<unsigned char>(buffer[0]);
    packet.type = first >> 4;
    packet.flags = first & 0x0f;
    packet.body = buffer.substr(start, length);
    // Removes exactly the consumed packet, so the next call starts at the following packet's first
    // byte.
    buffer.erase(0, start + length);
    return packet;
}

Connack readConnack(const Packet& packet)
{
    if (packet.body.size() != 2) {
        throw std::runtime_error("the broker's CONNACK is not two bytes long");
    }
    // Bit 0 of the first byte is the session-present flag; the second byte is the return code.
    return {(static_cast<unsigned char>(packet.body[0]) & 0x01) != 0,
            static_cast<unsigned char>(packet.body[1])};
}

Publish readPublish(const Packet& packet)
{
    Publish message;
    // The flags hold DUP in bit 3, QoS in bits 1-2 and RETAIN in bit 0.
    message.qos = (packet.flags >> 1) & 0x03;
    message.duplicate = (packet.flags & 0x08) != 0;
    message.retained = (packet.flags & 0x01) != 0;
    if (message.qos == 3) {
        throw std::runtime_error("the broker sent a PUBLISH of QoS 3");
    }
    const std::size_t topicLength = readTwo(packet.body, 0);
    std::size_t at = 2 + topicLength;
    if (at > packet.body.size()) {
        throw std::runtime_error("a PUBLISH's topic runs past its packet");
    }
    message.topic = packet.body.substr(2, topicLength);
    // A packet ID follows the topic only for QoS 1 and 2; everything after it is the payload,
    // which may be empty.
    if (message.qos > 0) {
        message.packetId = static_cast<std::uint16_t>(readTwo(packet.body, at));
        at += 2;
    }
    message.payload = packet.body.substr(at);
    return message;
}

std::vector<int> readSuback(const Packet& packet, std::uint16_t& packetId)
{
    packetId = static_cast<std::uint16_t>(readTwo(packet.body, 0));
    std::vector<int> codes;
    // Every byte after the packet ID is one return code, in the order the filters were sent.
    for (std::size_t at = 2; at < packet.body.size(); ++at) {
        codes.push_back(static_cast<unsigned char>(packet.body[at]));
    }
    return codes;
}

// Codes 1 to 5 are those MQTT 3.1.1 defines for CONNACK. Any other code is shown as its number.
std::string connackReason(int returnCode)
{
    switch (returnCode) {
    case 1: return "it does not speak MQTT 3.1.1";
    case 2: return "it refuses the client ID";
    case 3: return "it is unavailable";
    case 4: return "it refuses the user name or password";
    case 5: return "this client is not authorised";
    default: return "return code " + std::to_string(returnCode);
    }
}
