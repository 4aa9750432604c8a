/*
 * Reads Modbus RTU requests from a real serial port or a pseudo-terminal master, and passes each
 * whole frame to a RequestHandler, which answers through the libmodbus context. With one address
 * and no emulation, libmodbus itself receives the frames and filters them. With several addresses
 * or with line emulation, serveAllAddresses cuts frames out of the raw bytes by function code and
 * CRC. Under emulation, libmodbus writes replies into a pipe, and sendReplyPaced forwards them to
 * the line through the EmulatedWire. emulate() switches the context's socket, so it has to be
 * called before serving starts.
 */
#include "sim/SerialEndpoint.h"

#include "sim/PseudoTerminal.h"
#include "sim/RequestHandler.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace {

// Errors after which the line is gone (unplugged, closed); anything else
// (a bad checksum, a frame cut short) only costs the request.
bool lineLost(int error)
{
    // Any error not listed here, including an interrupted read, only makes the caller skip or drop
    // the current request and keep serving.
    return error == EIO || error == EBADF || error == ENXIO || error == ENODEV ||
           error == ECONNRESET;
}

// Builds a context for the device and slave address, and turns a refusal of the settings or of the
// address into std::runtime_error naming the device. On the second refusal the context is freed
// first, with errno saved before modbus_free can change it.
modbus_t* newContext(const std::string& device, const SerialSettings& settings, int slave)
{
    modbus_t* context = modbus_new_rtu(device.c_str(), settings.baud, settings.parity,
                                       settings.dataBits, settings.stopBits);
    if (context == nullptr) {
        throw std::runtime_error(device + ": serial settings refused: " + modbus_strerror(errno));
    }
    if (modbus_set_slave(context, slave) != 0) {
        const int error = errno;
        modbus_free(context);
        throw std::runtime_error(device + ": slave address " + std::to_string(slave) +
                                 " refused: " + modbus_strerror(error));
    }
    return context;
}

// A pause this long between bytes ends a frame that is not complete.
constexpr auto kFrameGap = std::chrono::milliseconds(50);

// This is the Modbus RTU CRC-16. It starts at 0xFFFF and xors in each byte. It then shifts right
// eight times, xoring 0xA001 whenever a 1 bit falls out.
std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                 : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// The last two bytes are checked as the CRC of everything before them, low byte first. Fewer than
// 4 bytes (address, function and two CRC bytes) cannot be a frame, so they fail.
bool crcMatches(const std::uint8_t* frame, std::size_t length)
{
    if (length < 4) {
        return false;
    }
    const std::uint16_t crc = crc16(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

// The length of the request frame at the front of `bytes`, 0 while unknown.
std::size_t requestLength(const std::vector<std::uint8_t>& bytes)
{
    // Until the function byte has arrived, the length cannot be known.
    if (bytes.size() < 2) {
        return 0;
    }
    const int function = bytes[1];
    if (function >= 1 && function <= 6) {
        return 8;  // address, function, two words, CRC
    }
    // Multiple writes carry their data's byte count at offset 6. Address, function, start,
    // quantity, count, data and CRC make 9 plus the count. Writing two registers sends count 4, so
    // the frame is 13 bytes.
    if (function == 15 || function == 16) {
        return bytes.size() < 7 ? 0 : 9 + static_cast<std::size_t>(bytes[6]);
    }
    // Any other function: the frame is whatever arrived, once its CRC fits.
    return crcMatches(bytes.data(), bytes.size()) ? bytes.size() : 0;
}

// The terminal speed of a baud rate, B0 for one the terminal has none for.
speed_t terminalSpeed(int baud)
{
    static const std::pair<int, speed_t> kSpeeds[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},
        {150, B150},       {200, B200},       {300, B300},       {600, B600},
        {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000}};
    for (const auto& [rate, speed] : kSpeeds) {
        if (rate == baud) {
            return speed;
        }
    }
    return B0;
}

}  // namespace

bool SerialEndpoint::masterMatchesLine() const
{
    termios settings{};
    // heldSlave_ is -1 for a port libmodbus opened. Only the simulator's own pseudo-terminal slave
    // shows the settings a master applied.
    if (heldSlave_ < 0 || tcgetattr(heldSlave_, &settings) != 0) {
        return true;  // a line the simulator did not make: its master is not seen
    }
    // A pseudo-terminal keeps the speed and stop bits a master sets, but
    // always 8 data bits and no parity: those cannot be compared.
    const speed_t speed = terminalSpeed(emulation_.baud);
    const int stopBits = (settings.c_cflag & CSTOPB) != 0 ? 2 : 1;
    // A baud with no terminal speed (B0) skips the speed comparison. Example: emulating 19200 8N2
    // while the master opened the line at 9600 gives a different output speed, so the frame counts
    // as garbled.
    return (speed == B0 || cfgetospeed(&settings) == speed) && stopBits == emulation_.stopBits;
}

void SerialEndpoint::serveAllAddresses(RequestHandler& handler)
{
    std::uint8_t chunk[MODBUS_RTU_MAX_ADU_LENGTH];
    // This runs once poll reports the line readable, so the read returns whatever has arrived:
    // part of a frame, one frame, or several.
    const ssize_t got = ::read(line_, chunk, sizeof chunk);
    if (got < 0) {
        if (lineLost(errno)) {
            throw std::runtime_error(device_ + ": serial line lost: " + modbus_strerror(errno));
        }
        // Any other error loses nothing that is buffered; the next readiness report tries again.
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (wire_) {
        wire_->received(static_cast<std::size_t>(got), now);
    }
    // The gap is measured from the previous chunk before the new bytes join. This way a fragment
    // older than 50 ms cannot glue onto the start of a new frame.
    if (!pending_.empty() && now - lastByte_ > kFrameGap) {
        pending_.clear();  // the rest of a frame that never came
    }
    lastByte_ = now;
    pending_.insert(pending_.end(), chunk, chunk + got);
    // The loop lets several frames that came in one chunk be answered in turn; the erase at the
    // end moves the next frame to the front.
    for (;;) {
        const std::size_t length = requestLength(pending_);
        if (length == 0 || pending_.size() < length) {
            // A frame whose length stays unknown, or whose declared length is beyond
            // MODBUS_RTU_MAX_ADU_LENGTH, can never complete. The buffer is cleared once it
            // outgrows that size.
            if (pending_.size() > MODBUS_RTU_MAX_ADU_LENGTH) {
                pending_.clear();
            }
            return;
        }
        // On a failed check the whole buffer is dropped, including any frame queued behind the bad
        // one.
        if (!crcMatches(pending_.data(), length) || (wire_ && !masterMatchesLine())) {
            pending_.clear();  // noise: start again with the next frame
            return;
        }
        // libmodbus writes the reply to the context's socket: the line itself, or the reply pipe
        // under emulation.
        handler.handle(context_, pending_.data(), static_cast<int>(length), true);
        if (wire_) {
            sendReplyPaced();
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    }
}

SerialEndpoint::SerialEndpoint(const std::string& device, const SerialSettings& settings,
                               int slave)
    : context_(newContext(device, settings, slave)), device_(device)
{
    // This opens and configures the port with the settings given to newContext. On failure the
    // context is freed before throwing, because no destructor runs for a constructor that throws.
    if (modbus_connect(context_) != 0) {
        const int error = errno;
        modbus_free(context_);
        throw std::runtime_error("cannot open " + device + ": " + modbus_strerror(error));
    }
    line_ = modbus_get_socket(context_);
}

// These SerialSettings are only the context's defaults. modbus_connect is not called here, so
// libmodbus applies no settings to the terminal and works on the master descriptor set below.
SerialEndpoint::SerialEndpoint(PseudoTerminal terminal, int slave)
    : context_(newContext(terminal.slavePath(), SerialSettings{}, slave)),
      device_(terminal.slavePath())
{
    // Both descriptors are taken out of the terminal, so they stay open for the endpoint's
    // lifetime and are closed in the destructor.
    ownedMaster_ = terminal.releaseMaster();
    heldSlave_ = terminal.releaseSlave();
    line_ = ownedMaster_;
    modbus_set_socket(context_, line_);
}

void SerialEndpoint::emulate(const LineEmulation& emulation, EmulatedWire::WaitUntil waitUntil,
                             std::atomic<std::uint64_t>& characters)
{
    int reply[2];
    // The pipe is non-blocking, so sendReplyPaced can read until it is empty without waiting.
    if (pipe2(reply, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("cannot create the reply pipe: ") +
                                 std::strerror(errno));
    }
    replyRead_ = reply[0];
    replyWrite_ = reply[1];
    // From here on libmodbus writes replies into the pipe instead of the line, while requests are
    // still read from line_.
    modbus_set_socket(context_, replyWrite_);
    wire_ = std::make_unique<EmulatedWire>(emulation, std::move(waitUntil), characters);
    emulation_ = emulation;
}

void SerialEndpoint::sendReplyPaced()
{
    std::uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH + 16];
    std::size_t length = 0;
    for (;;) {
        // Reads until the pipe is empty (the non-blocking read then fails) or the buffer is full,
        // gathering everything the handler wrote for this request.
        const ssize_t got = ::read(replyRead_, reply + length, sizeof reply - length);
        if (got <= 0 || (length += static_cast<std::size_t>(got)) == sizeof reply) {
            break;
        }
    }
    if (length == 0) {
        return;  // nothing to answer (another unit's request, a broadcast, a dropped reply)
    }
    // A failed send stops serving only when errno names a lost line; any other failure drops just
    // this reply.
    if (!wire_->send(line_, reply, length) && errno != 0 && lineLost(errno)) {
        throw std::runtime_error(device_ + ": serial line lost: " + modbus_strerror(errno));
    }
}

SerialEndpoint::~SerialEndpoint()
{
    if (wire_) {
        // The socket must point at the line again before closing. Otherwise modbus_close would act
        // on the pipe's write end, which is closed directly here.
        modbus_set_socket(context_, line_);
        ::close(replyRead_);
        ::close(replyWrite_);
    }
    if (ownedMaster_ >= 0) {
        // libmodbus did not open this descriptor, so it must not restore
        // settings on it: close both sides here.
        modbus_set_socket(context_, -1);
        ::close(ownedMaster_);
        ::close(heldSlave_);
    } else {
        modbus_close(context_);
    }
    modbus_free(context_);
}

void SerialEndpoint::watch(std::vector<pollfd>& descriptors)
{
    // Only input is asked for, since poll reports POLLERR, POLLHUP and POLLNVAL regardless.
    descriptors.push_back({line_, POLLIN, 0});
}

void SerialEndpoint::serve(const std::vector<pollfd>& descriptors, RequestHandler& handler)
{
    for (const pollfd& descriptor : descriptors) {
        // The vector also holds other descriptors, such as the simulator's wake pipe, so only this
        // line's entry with events is acted on.
        if (descriptor.fd != line_ || descriptor.revents == 0) {
            continue;
        }
        if ((descriptor.revents & (POLLERR | POLLNVAL)) != 0) {
            throw std::runtime_error(device_ + ": serial line lost");
        }
        // libmodbus's own receive keeps only frames for its one address and cannot pace replies,
        // so both of these cases read raw bytes instead.
        if (allAddresses_ || wire_) {
            serveAllAddresses(handler);
            continue;
        }
        std::uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
        // Here libmodbus reads a whole frame; a return of 0 carries no request to answer and is
        // skipped.
        const int length = modbus_receive(context_, frame);
        if (length > 0) {
            handler.handle(context_, frame, length, true);
        } else if (length < 0) {
            const int error = errno;
            if (lineLost(error)) {
                throw std::runtime_error(device_ + ": serial line lost: " + modbus_strerror(error));
            }
            // This drops what is left of the broken frame, so the next request is read from its
            // start.
            modbus_flush(context_);
        }
    }
}
