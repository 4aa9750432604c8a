/*
 * Sends requests and reads replies on a socket or serial line within a Deadline. A stop request
 * shortens every wait through pollUnlessStopped and stopBoundedMs. A TCP reply is read header
 * first, then its PDU, and stale transactions are skipped. An RTU reply's length is learned from
 * its first bytes, then its checksum, trailing silence and slave address are checked. Every
 * outcome is a Received: the answer, framingLost when the stream may no longer start at a frame
 * boundary, linkLost when the connection is gone, and an accepted RTU frame kept for comparison
 * with the next. drainUntilQuiet discards bytes until the line falls silent.
 */
#include "wire/ReplyReceiver.h"

#include "wire/StopRequest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using modbusframe::malformed;

// The Modbus TCP header: transaction ID, protocol ID (0), length of what
// follows (unit ID and PDU), unit ID.
constexpr std::size_t kTcpHeader = 7;
// The unit ID plus the longest Modbus PDU, 253 bytes.
constexpr int kLongestTcpFollow = 254;  // unit ID and the longest PDU

int wordAt(const std::uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

enum class ReadEnd { Done, TimedOut, Closed, Failed };

// Reads exactly `length` bytes, waiting at most until the deadline.
ReadEnd readWithin(int fd, std::uint8_t* into, std::size_t length, const Deadline& deadline,
                   std::size_t& got)
{
    // got counts what arrived even when the read ends early, so callers can tell whether a frame
    // was cut off partway.
    got = 0;
    while (got < length) {
        pollfd waiting{fd, POLLIN, 0};
        // The remaining time is recomputed on every pass, so partial reads share a single deadline
        // instead of each getting a fresh one.
        const int ready = pollUnlessStopped(waiting, deadline.remainingMs());
        if (ready == 0) {
            return ReadEnd::TimedOut;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadEnd::Failed;
        }
        const ssize_t count = read(fd, into + got, length - got);
        if (count == 0) {
            return ReadEnd::Closed;
        }
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return ReadEnd::Failed;
        }
        got += static_cast<std::size_t>(count);
    }
    return ReadEnd::Done;
}

// Bytes already read from a cut-off frame mean the stream is no longer at a frame boundary. A
// timeout by itself leaves the link up, while a close or an error marks it lost.
Received failedRead(ReadEnd end, bool insideFrame)
{
    Received received;
    received.framingLost = insideFrame;
    switch (end) {
    case ReadEnd::TimedOut:
        received.answer = ModbusAnswer::failed(FailureKind::Timeout);
        break;
    case ReadEnd::Closed:
        received.answer = ModbusAnswer::failed(FailureKind::ConnectionLost, "closed by the unit");
        received.linkLost = true;
        break;
    default:
        // errno still holds the cause from the failed poll or read, because failedRead is called
        // right after readWithin returns.
        received.answer =
            ModbusAnswer::failed(FailureKind::ConnectionLost, std::strerror(errno));
        received.linkLost = true;
        break;
    }
    return received;
}

}  // namespace

// A passed deadline gives 0, never a negative wait.
int Deadline::remainingMs() const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    // A stop request leaves only its grace (see pollUnlessStopped).
    return stopBoundedMs(left.count() > 0 ? static_cast<int>(left.count()) : 0);
}

// On failure errno says why: ETIMEDOUT when the deadline passed. MSG_NOSIGNAL makes a closed peer
// an error return rather than a SIGPIPE.
bool sendWithin(int socket, const std::uint8_t* bytes, std::size_t length,
                const Deadline& deadline)
{
    std::size_t sent = 0;
    while (sent < length) {
        pollfd waiting{socket, POLLOUT, 0};
        const int ready = pollUnlessStopped(waiting, deadline.remainingMs());
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        const ssize_t count = send(socket, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

Received receiveTcpReply(int socket, std::uint16_t transactionId, int unit,
                         const modbusframe::Request& request, const Deadline& deadline)
{
    for (;;) {
        std::uint8_t header[kTcpHeader];
        std::size_t got = 0;
        ReadEnd end = readWithin(socket, header, kTcpHeader, deadline, got);
        if (end != ReadEnd::Done) {
            // A header cut off after some bytes leaves the stream mid-frame.
            return failedRead(end, got > 0);
        }
        const int follows = wordAt(header + 4);
        // The length must cover at least the unit ID and a function byte, and no more than the
        // buffer below holds.
        if (wordAt(header + 2) != 0 || follows < 2 || follows > kLongestTcpFollow) {
            // Not a frame this master can take apart: where the next frame
            // starts is lost with it.
            Received received;
            received.framingLost = true;
            received.answer = wordAt(header + 2) != 0
                                  ? malformed("protocol ID " + std::to_string(wordAt(header + 2)) +
                                              ", not 0")
                                  : malformed("header length " + std::to_string(follows));
            return received;
        }
        std::uint8_t pdu[kLongestTcpFollow];
        // The length counts the unit ID, which is not part of the PDU. A read of 2 registers has
        // length 7 and a 6-byte PDU.
        const auto pduLength = static_cast<std::size_t>(follows - 1);
        end = readWithin(socket, pdu, pduLength, deadline, got);
        if (end != ReadEnd::Done) {
            return failedRead(end, true);
        }
        if (wordAt(header) != transactionId) {
            // The stale frame was read whole, so the stream stays aligned, and the next frame is
            // read under the same deadline.
            continue;  // the answer to an earlier request, come late or twice
        }
        Received received;
        // A whole frame from the wrong unit was consumed, so framing is intact and only the answer
        // fails.
        if (header[6] != unit) {
            received.answer = malformed("from unit " + std::to_string(header[6]) +
                                        " to a request for unit " + std::to_string(unit));
            return received;
        }
        received.answer = modbusframe::judgeReply(request, pdu, pduLength);
        return received;
    }
}

Received receiveRtuReply(int line, int slave, const modbusframe::Request& request,
                         const Deadline& deadline, int quietMs,
                         const std::vector<std::uint8_t>* previousReply)
{
    // The longest frame a byte count can announce: address, function,
    // count, 255 bytes, checksum.
    std::uint8_t frame[2 + 1 + 255 + 2];
    std::size_t have = 0;
    int length = 0;
    while (length == 0 || have < static_cast<std::size_t>(length)) {
        // First the address and function bytes, then one byte at a time until the length is known,
        // then the rest. A read of 2 registers takes 2 bytes, then 1 (the byte count), then the
        // remaining 6 of its 9.
        const std::size_t want = length == 0 ? (have < 2 ? 2 - have : 1)
                                             : static_cast<std::size_t>(length) - have;
        std::size_t got = 0;
        const ReadEnd end = readWithin(line, frame + have, want, deadline, got);
        have += got;
        if (end != ReadEnd::Done) {
            Received received = failedRead(end, have > 0);
            // A serial device stays open after a failed read, so only framingLost is reported.
            received.linkLost = false;  // a serial line stays open
            return received;
        }
        if (length == 0) {
            length = modbusframe::rtuReplyLength(request, frame, have);
            if (length < 0) {
                Received received;
                received.framingLost = true;
                received.answer = malformed("function " + std::to_string(frame[1]) +
                                            " to a request with function " +
                                            std::to_string(request.function));
                return received;
            }
        }
    }
    Received received;
    const auto size = static_cast<std::size_t>(length);
    const std::uint16_t checksum = modbusframe::crc16(frame, size - 2);
    // The checksum goes on the wire low byte first.
    if (frame[size - 2] != (checksum & 0xff) || frame[size - 1] != (checksum >> 8)) {
        received.framingLost = true;
        received.answer = malformed("bad CRC");
        return received;
    }
    // A frame ends in silence: bytes that follow at once (a repeated or
    // late frame) make this one doubtful too. The previous reply again may
    // be a stale copy with the real answer still to come behind it.
    const bool repeatsPrevious = previousReply != nullptr && previousReply->size() == size &&
                                 std::equal(frame, frame + size, previousReply->begin());
    pollfd waiting{line, POLLIN, 0};
    // Waits the quiet time; a frame that repeats the previous reply waits at least
    // kRepeatedFrameQuietMs. Any byte arriving in that time rejects the frame.
    if (poll(&waiting, 1, repeatsPrevious ? std::max(quietMs, kRepeatedFrameQuietMs) : quietMs) >
        0) {
        received.framingLost = true;
        received.answer = malformed(repeatsPrevious
                                        ? "more bytes follow a repeat of the previous reply"
                                        : "more bytes follow the reply");
        return received;
    }
    // The address is checked only after the checksum and the silence. A reply for another slave is
    // then a whole frame, and framing stays intact.
    if (frame[0] != slave) {
        received.answer = malformed("from slave " + std::to_string(frame[0]) +
                                    " to a request for slave " + std::to_string(slave));
        return received;
    }
    // judgeReply gets only the PDU: the frame without its address byte and two checksum bytes.
    received.answer = modbusframe::judgeReply(request, frame + 1, size - 3);
    // Kept so the caller can pass it back as previousReply for the next request.
    received.frame.assign(frame, frame + size);
    return received;
}

// Reads and discards until quietMs pass without a byte, atMostMs pass in total, or a read ends or
// fails.
void drainUntilQuiet(int line, int quietMs, int atMostMs)
{
    const Deadline limit(atMostMs);
    std::uint8_t discard[256];
    while (limit.remainingMs() > 0) {
        pollfd waiting{line, POLLIN, 0};
        // Each wait lasts at most quietMs and never runs past the overall limit.
        const int ready = pollUnlessStopped(waiting, std::min(quietMs, limit.remainingMs()));
        if (ready <= 0) {
            return;
        }
        if (read(line, discard, sizeof discard) <= 0) {
            return;
        }
    }
}
