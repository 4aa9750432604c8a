// Request bytes as quorlax-sim receives them: over TCP a stream gathered
// into frames per connection, on a serial line frames (with a correct
// checksum, or not) read by libmodbus; each frame answered by the request
// handler with the faults the first byte switches on. The replies go to
// the other end of a socket pair and are thrown away.

#include "FuzzSupport.h"

#include "sim/RequestHandler.h"
#include "sim/Simulator.h"
#include "sim/TcpConnection.h"

#include <modbus.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both ends are non-blocking, so drainReplies returns once nothing is left to read instead of
// waiting; ends[0] is the test's side and ends[1] the side that is served.
struct SocketPair {
    SocketPair()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
            fuzz::fail("socketpair failed");
        }
    }
    ~SocketPair()
    {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    // A short or failed write is not retried.
    void send(const std::vector<std::uint8_t>& bytes) const
    {
        (void)!::write(ends[0], bytes.data(), bytes.size());
    }
    // Reads until read returns 0 or fails, which on an empty non-blocking socket happens at once,
    // so replies do not pile up from one frame to the next.
    void drainReplies() const
    {
        std::uint8_t buffer[4096];
        while (::read(ends[0], buffer, sizeof(buffer)) > 0) {
        }
    }
    int ends[2];
};

// CRC-16 as Modbus RTU uses it: starting at 0xFFFF, shifting right with 0xA001; an empty frame
// gives 0xFFFF, appended as 0xFF 0xFF.
std::uint16_t modbusCrc(const std::vector<std::uint8_t>& bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                 : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

void serveTcp(const std::vector<std::uint8_t>& stream, RequestHandler& handler)
{
    SocketPair pair;
    // The connection gets its own duplicate of ends[1], leaving ends[1] to the pair's destructor.
    TcpConnection connection(::dup(pair.ends[1]), TcpConnection::Clock::now());
    // No connect is made: the context only carries the connection's socket for the handler's
    // replies.
    modbus_t* context = modbus_new_tcp("127.0.0.1", 502);
    modbus_set_socket(context, connection.socket());
    pair.send(stream);
    std::vector<std::uint8_t> frame;
    bool open = true;
    // At most 64 receive turns, ending when receive returns false or a frame is not Modbus.
    for (int turn = 0; open && turn < 64; ++turn) {
        open = connection.receive();
        // Takes every whole frame already buffered before the next receive; any result but Request
        // ends this inner loop.
        for (;;) {
            const auto next = connection.nextFrame(frame, TcpConnection::Clock::now());
            if (next == TcpConnection::Next::NotModbus) {
                open = false;
            }
            if (next != TcpConnection::Next::Request) {
                break;
            }
            // The last argument is false here and true in serveRtu.
            handler.handle(context, frame.data(), static_cast<int>(frame.size()), false);
            pair.drainReplies();
        }
    }
    modbus_set_socket(context, -1);
    modbus_free(context);
}

void serveRtu(fuzz::Input& input, int slave, RequestHandler& handler)
{
    SocketPair pair;
    // The device path is never opened: the pair's socket takes its place through
    // modbus_set_socket.
    modbus_t* context = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    modbus_set_slave(context, slave);
    modbus_set_socket(context, pair.ends[1]);
    // Nothing more is coming than what was written: never wait long for it.
    modbus_set_indication_timeout(context, 0, 1000);
    modbus_set_byte_timeout(context, 0, 1000);
    modbus_set_response_timeout(context, 0, 1000);
    while (!input.empty()) {
        // The low seven bits give a frame length of 0 to 127 and the top bit leaves the checksum
        // off: 0x05 sends five bytes plus two checksum bytes, 0x85 sends the five bytes alone.
        const std::uint8_t header = input.byte();
        std::vector<std::uint8_t> frame = input.bytes(header & 0x7F);
        if ((header & 0x80) == 0) {
            const std::uint16_t crc = modbusCrc(frame);
            frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
            frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        }
        pair.send(frame);
        std::uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
        // A positive length is handed to the handler and a negative one flushes whatever is still
        // buffered, so the next frame is read from a clean start; zero answers nothing.
        const int length = modbus_receive(context, request);
        if (length > 0) {
            handler.handle(context, request, length, true);
        } else if (length < 0) {
            modbus_flush(context);
        }
        pair.drainReplies();
    }
    modbus_set_socket(context, -1);
    modbus_free(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::prepareProcess();
    fuzz::Input input(data, size);
    // Bit 0x01 picks the serial line over TCP, 0x02 the bad echo, 0x04 an exception setting read
    // from the next input byte, 0x08 a dropEvery of 3; the slave byte is always read before that
    // byte.
    const std::uint8_t settings = input.byte();
    SimulatorOptions options;
    options.scenario = "static";
    options.slave = 1 + input.byte() % 247;
    options.badEcho = (settings & 0x02) != 0;
    options.exceptionAt = (settings & 0x04) != 0 ? input.byte() : 0;
    options.dropEvery = (settings & 0x08) != 0 ? 3 : 0;
    InMemoryUnit unit;
    unit.setWrongEcho(options.badEcho);
    // The callback returns true for any value it is given.
    RequestHandler handler(unit, options, [](int) { return true; });
    if ((settings & 0x01) == 0) {
        serveTcp(input.rest(), handler);
    } else {
        // On the serial line the input is read frame by frame as it is served, while over TCP the
        // rest arrives as one stream.
        serveRtu(input, options.slave, handler);
    }
    return 0;
}
