// Bytes the sink's broker sends: cut into packets whether they arrive at
// once or in pieces, each PUBLISH, CONNACK and SUBACK read or refused with
// an error; never a crash, never a packet made of bytes that were not there.

#include "FuzzSupport.h"

#include "ingest/MqttPackets.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Every packet `stream` holds, in order, and whether it ended refused.
std::vector<Packet> cutPackets(const std::string& stream, std::size_t piece, bool& refused)
{
    std::vector<Packet> packets;
    std::string buffer;
    refused = false;
    for (std::size_t at = 0; at < stream.size() && !refused; at += piece) {
        buffer += stream.substr(at, piece);
        try {
            while (auto packet = takePacket(buffer)) packets.push_back(std::move(*packet));
        } catch (const std::runtime_error&) {
            refused = true;
        }
    }
    return packets;
}

void readAsTheSinkDoes(const Packet& packet)
{
    try {
        switch (static_cast<PacketType>(packet.type)) {
        case PacketType::Connack: {
            const Connack connack = readConnack(packet);
            if (connack.returnCode < 0 || connack.returnCode > 255) fuzz::fail("a CONNACK code past a byte");
            if (connackReason(connack.returnCode).empty()) fuzz::fail("a CONNACK code without words");
            break;
        }
        case PacketType::Publish: {
            const Publish message = readPublish(packet);
            const std::size_t idLength = message.qos > 0 ? 2 : 0;
            if (2 + message.topic.size() + idLength + message.payload.size() != packet.body.size()) {
                fuzz::fail("a PUBLISH read from more or fewer bytes than its packet");
            }
            if (message.qos < 0 || message.qos > 2) fuzz::fail("a PUBLISH of QoS past 2");
            break;
        }
        case PacketType::Suback: {
            std::uint16_t packetId = 0;
            const auto codes = readSuback(packet, packetId);
            if (codes.size() + 2 != packet.body.size()) fuzz::fail("a SUBACK with codes not its own");
            break;
        }
        default:
            break;
        }
    } catch (const std::runtime_error&) {
        // Refused: the connection would be closed and opened again.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    // The first byte sets the size of the pieces the rest arrives in.
    const std::size_t piece = data[0] % 16 + 1;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    bool refusedWhole = false;
    bool refusedInPieces = false;
    const auto whole = cutPackets(stream, stream.size() + 1, refusedWhole);
    const auto inPieces = cutPackets(stream, piece, refusedInPieces);
    if (refusedWhole != refusedInPieces || whole.size() != inPieces.size()) {
        fuzz::fail("the packets depend on how the bytes arrived");
    }
    std::size_t used = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (whole[i].type != inPieces[i].type || whole[i].flags != inPieces[i].flags ||
            whole[i].body != inPieces[i].body) {
            fuzz::fail("a packet differs with how the bytes arrived");
        }
        if (whole[i].type > 15 || whole[i].flags > 15) fuzz::fail("a type or flags past four bits");
        used += 2 + whole[i].body.size();
        readAsTheSinkDoes(whole[i]);
    }
    if (used > stream.size()) fuzz::fail("packets made of more bytes than arrived");
    return 0;
}
