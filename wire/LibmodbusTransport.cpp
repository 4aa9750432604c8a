#include "wire/LibmodbusTransport.h"

#include "wire/HostError.h"

#include "wire/ReplyReceiver.h"
#include "wire/StopRequest.h"

#include <algorithm>
#include <cerrno>
#include <modbus/modbus.h>
#include <netdb.h>
#include <thread>

namespace {

void setTimeout(modbus_t* context, int timeoutMs)
{
    modbus_set_response_timeout(context, static_cast<std::uint32_t>(timeoutMs / 1000),
                                static_cast<std::uint32_t>(timeoutMs % 1000) * 1000);
}

// Errors after which the TCP connection is gone and must be made again.
bool linkError(int error)
{
    return error == ECONNRESET || error == EPIPE || error == EBADF || error == ENOTCONN ||
           error == ECONNREFUSED || error == ECONNABORTED;
}

// Why a TCP connection was not made. libmodbus leaves errno at EINPROGRESS
// when its wait for the connection runs out.
std::string connectFailureText(int error, int timeoutMs)
{
    if (error == EINPROGRESS || error == ETIMEDOUT) {
        return "connect timed out after " + std::to_string(timeoutMs) + " ms";
    }
    return modbus_strerror(error);
}

// The silence that ends an RTU frame: 3.5 characters of 11 bits (1.75 ms
// above 19200 baud), but never less than a few milliseconds, since
// pseudo-terminals and USB adapters hand bytes on in bursts.
int frameGapMs(int baud)
{
    constexpr int kShortestGapMs = 5;
    const int gapMs = baud > 19200 ? 2 : (3500 * 11 + baud - 1) / baud;
    return std::max(gapMs, kShortestGapMs);
}

}  // namespace

LibmodbusTransport::LibmodbusTransport(modbus_t* context, std::string description, bool serial,
                                       int timeoutMs, int quietMs)
    : context_(context), description_(std::move(description)), serial_(serial),
      timeoutMs_(timeoutMs), quietMs_(quietMs)
{
}

LibmodbusTransport::LibmodbusTransport(LibmodbusTransport&& other) noexcept
    : context_(other.context_),
      description_(std::move(other.description_)),
      serial_(other.serial_),
      timeoutMs_(other.timeoutMs_),
      quietMs_(other.quietMs_),
      linkLost_(other.linkLost_),
      backoff_(other.backoff_),
      lineDirty_(other.lineDirty_),
      silentSlave_(other.silentSlave_),
      lastRequest_(std::move(other.lastRequest_)),
      lastReply_(std::move(other.lastReply_)),
      transactionId_(other.transactionId_),
      guardMs_(other.guardMs_),
      connectDelayMs_(other.connectDelayMs_),
      connectedAt_(other.connectedAt_),
      quietUntil_(other.quietUntil_)
{
    other.context_ = nullptr;
}

LibmodbusTransport::~LibmodbusTransport()
{
    if (context_ != nullptr) {
        modbus_close(context_);
        modbus_free(context_);
    }
}

LibmodbusTransport LibmodbusTransport::openRtu(const std::string& device, int baud, char parity,
                                               int dataBits, int stopBits, int timeoutMs)
{
    modbus_t* context = modbus_new_rtu(device.c_str(), baud, parity, dataBits, stopBits);
    if (context == nullptr) {
        throw InputError("cannot use the serial device " + device + ": " +
                         modbus_strerror(errno));
    }
    if (modbus_connect(context) == -1) {
        const int error = errno;
        modbus_free(context);
        throw InputError("cannot open the serial device " + device + ": " +
                         modbus_strerror(error));
    }
    setTimeout(context, timeoutMs);
    const std::string description = "RTU " + device + " " + std::to_string(baud) + " " +
                                    std::to_string(dataBits) + parity + std::to_string(stopBits);
    return LibmodbusTransport(context, description, true, timeoutMs, frameGapMs(baud));
}

LibmodbusTransport LibmodbusTransport::openTcp(const std::string& host, int port, int timeoutMs,
                                               std::string* connectFailure)
{
    const std::string service = std::to_string(port);
    const std::string where =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + service;
    // libmodbus reports a name it cannot resolve as a refused connection.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        throw InputError("cannot resolve " + host + ": " + gai_strerror(resolved));
    }
    freeaddrinfo(found);
    modbus_t* context = modbus_new_tcp_pi(host.c_str(), service.c_str());
    if (context == nullptr) {
        throw InputError("cannot use the TCP address " + where + ": " + modbus_strerror(errno));
    }
    setTimeout(context, timeoutMs);
    bool connected = true;
    if (modbus_connect(context) == -1) {
        const std::string failure =
            "cannot connect to " + where + ": " + connectFailureText(errno, timeoutMs);
        if (connectFailure == nullptr) {
            modbus_free(context);
            throw RunError(failure);
        }
        *connectFailure = failure;
        connected = false;
    }
    LibmodbusTransport transport(context, "TCP " + where, false, timeoutMs, 0);
    transport.connectedAt_ = Clock::now();
    if (!connected) {
        // Connected again, with the back-off, at the first request.
        transport.linkLost_ = true;
        transport.backoff_.failed();
    }
    return transport;
}

ModbusAnswer LibmodbusTransport::failureOf(int error)
{
    if (error == ETIMEDOUT) {
        return ModbusAnswer::failed(FailureKind::Timeout);
    }
    if (error > MODBUS_ENOBASE && error <= EMBXGTAR) {
        return ModbusAnswer::exception(error - MODBUS_ENOBASE);
    }
    switch (error) {
    case EMBBADCRC: return ModbusAnswer::failed(FailureKind::RejectedReply, "bad CRC");
    case EMBBADDATA: return ModbusAnswer::failed(FailureKind::RejectedReply, "bad reply");
    case EMBBADEXC: return ModbusAnswer::failed(FailureKind::RejectedReply, "bad exception code");
    case EMBMDATA: return ModbusAnswer::failed(FailureKind::RejectedReply, "too many registers");
    case EMBBADSLAVE:
        return ModbusAnswer::failed(FailureKind::RejectedReply, "reply from another slave");
    default: break;
    }
    if (error == EBADF || error == ENOTCONN || error == ECONNREFUSED) {
        return ModbusAnswer::failed(FailureKind::NotConnected, modbus_strerror(error));
    }
    if (linkError(error)) {
        return ModbusAnswer::failed(FailureKind::ConnectionLost, modbus_strerror(error));
    }
    return ModbusAnswer::failed(FailureKind::LinkError, modbus_strerror(error));
}

std::string LibmodbusTransport::failureReason(int error) { return failureOf(error).error; }

bool LibmodbusTransport::prepare(int slave, std::string& notConnected)
{
    if (linkLost_) {
        modbus_close(context_);
        backoff_.waitForTurn();
        if (stopRequested()) {
            notConnected = "stopped";
            return false;
        }
        if (modbus_connect(context_) == -1) {
            notConnected = connectFailureText(errno, timeoutMs_);
            backoff_.failed();
            return false;
        }
        backoff_.succeeded();
        linkLost_ = false;
        connectedAt_ = Clock::now();
        quietUntil_ = std::max(quietUntil_, connectedAt_ + std::chrono::milliseconds(connectDelayMs_));
    }
    modbus_set_slave(context_, slave);
    if (serial_) {
        // No frame of an earlier exchange may answer this one: after a
        // failure the line is given the time-out to fall quiet, and what
        // has arrived since is thrown away.
        // A unit that sent not one byte in the whole time-out is taken as
        // absent: a request to another slave needs only the silence that
        // ends a frame, since a late reply of the silent one can never pass
        // for its answer (the address differs). So a dead unit costs its
        // neighbours one time-out, not two.
        if (lineDirty_) {
            const bool otherThanSilent = silentSlave_ >= 0 && silentSlave_ != slave;
            drainUntilQuiet(modbus_get_socket(context_), otherThanSilent ? quietMs_ : timeoutMs_,
                            10 * timeoutMs_);
            lineDirty_ = false;
        }
        modbus_flush(context_);
    }
    return true;
}

void LibmodbusTransport::setPauses(int guardMs, int connectDelayMs)
{
    guardMs_ = std::max(0, guardMs);
    connectDelayMs_ = serial_ ? 0 : std::max(0, connectDelayMs);
    if (!serial_ && !linkLost_) {
        quietUntil_ = std::max(quietUntil_, connectedAt_ + std::chrono::milliseconds(connectDelayMs_));
    }
}

bool LibmodbusTransport::waitForQuietLine()
{
    // In steps, so a stop request ends the wait promptly.
    constexpr auto kStep = std::chrono::milliseconds(50);
    while (!stopRequested()) {
        const auto left = quietUntil_ - Clock::now();
        if (left <= Clock::duration::zero()) {
            return true;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(left, kStep));
    }
    return false;
}

ModbusAnswer LibmodbusTransport::failed(int error)
{
    if (!serial_ && linkError(error)) {
        linkLost_ = true;
    }
    if (error == ETIMEDOUT) {
        lineDirty_ = true;
        silentSlave_ = -1;
    }
    return failureOf(error);
}

ModbusAnswer LibmodbusTransport::exchange(int slave, const modbusframe::Request& request)
{
    std::string notConnected;
    if (!prepare(slave, notConnected)) {
        return ModbusAnswer::failed(FailureKind::NotConnected, notConnected);
    }
    if (!waitForQuietLine()) {
        return ModbusAnswer::failed(FailureKind::NotConnected, "stopped");
    }
    // The time-out bounds the whole request, from sending to the last byte.
    const Deadline deadline(timeoutMs_);
    const int link = modbus_get_socket(context_);
    Received received;
    if (serial_) {
        std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(slave)};
        frame.insert(frame.end(), request.pdu.begin(), request.pdu.end());
        if (modbus_send_raw_request(context_, frame.data(), static_cast<int>(frame.size())) ==
            -1) {
            return failed(errno);
        }
        // A frame that repeats the answer to another request is not taken
        // for this one's answer without a closer look.
        const bool sameAsLast = frame == lastRequest_;
        received = receiveRtuReply(link, slave, request, deadline, quietMs_,
                                   sameAsLast || lastReply_.empty() ? nullptr : &lastReply_);
        lineDirty_ = lineDirty_ || received.framingLost || !received.answer.ok;
        silentSlave_ = received.answer.failure == FailureKind::Timeout && !received.framingLost
                           ? slave
                           : -1;
        // A whole frame was followed by quietMs of silence: its last byte
        // came that long ago, and the guard counts from there.
        if (!received.frame.empty() && guardMs_ > quietMs_) {
            quietUntil_ = Clock::now() + std::chrono::milliseconds(guardMs_ - quietMs_);
        }
        lastRequest_ = std::move(frame);
        lastReply_ = received.answer.ok ? received.frame : std::vector<std::uint8_t>();
    } else {
        ++transactionId_;
        const auto follows = static_cast<int>(request.pdu.size() + 1);
        std::vector<std::uint8_t> frame{
            static_cast<std::uint8_t>(transactionId_ >> 8),
            static_cast<std::uint8_t>(transactionId_ & 0xff),
            0,
            0,
            static_cast<std::uint8_t>(follows >> 8),
            static_cast<std::uint8_t>(follows & 0xff),
            static_cast<std::uint8_t>(slave)};
        frame.insert(frame.end(), request.pdu.begin(), request.pdu.end());
        if (!sendWithin(link, frame.data(), frame.size(), deadline)) {
            return failed(errno);
        }
        received = receiveTcpReply(link, transactionId_, slave, request, deadline);
        // A stream cut inside a frame cannot be read on: connect again.
        linkLost_ = linkLost_ || received.linkLost || received.framingLost;
        if (guardMs_ > 0) {
            quietUntil_ = Clock::now() + std::chrono::milliseconds(guardMs_);
        }
    }
    return received.answer;
}

ModbusAnswer LibmodbusTransport::readRegisters(int slave, int start, int count)
{
    if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) {
        return ModbusAnswer::failed(FailureKind::LinkError,
                                    "cannot read " + std::to_string(count) + " registers");
    }
    return exchange(slave, modbusframe::readRequest(start, count));
}

ModbusAnswer LibmodbusTransport::writeRegister(int slave, int address, int value)
{
    return exchange(slave, modbusframe::writeRequest(address, value));
}

ModbusAnswer LibmodbusTransport::writeRegisters(int slave, int start,
                                                const std::vector<unsigned short>& values)
{
    if (values.size() > MODBUS_MAX_WRITE_REGISTERS) {
        return ModbusAnswer::failed(FailureKind::LinkError, "cannot write " +
                                                                std::to_string(values.size()) +
                                                                " registers in one request");
    }
    return exchange(slave, modbusframe::writeManyRequest(start, values));
}
