// misbehaving-unit: a Modbus unit for tests that answers correctly except
// once, when it answers the way a faulty unit or a noisy line does. Raw
// sockets and a raw pseudo-terminal, no Modbus library, so it can send what
// no library would.
//
//   misbehaving-unit --tcp|--pty [--slave N] [--fault KIND --at N] [--delay-ms MS]
//                    [--turnaround-ms MS]
//
// --turnaround-ms: the unit's time between a request and its reply (as a
// unit behind a 9600-baud line takes), for every reply.
// Register R holds 1000 + R until written. The fault is applied to the
// reply to request number N (counted from 1 over the whole run). KIND:
//   duplicate       the reply twice, the copy after --delay-ms
//   late            the reply after --delay-ms
//   trickle         the reply one byte every --delay-ms
//   truncated       the first half of the reply only
//   wrong-id        TCP: another transaction ID (the previous request's)
//   stale-first     the reply to the previous request again, then the reply
//   wrong-unit      another unit ID (TCP) or slave address (RTU)
//   wrong-protocol  TCP: protocol ID 1
//   wrong-count     one register less than asked for
//   longest-count   a byte count of 255, with 255 bytes
//   wrong-function  function 4 instead of 3
//   wrong-address   a write's echo names the next register
//   bad-crc         RTU: a checksum off by one
// The first line on standard output is where to connect.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Settings {
    bool tcp = true;
    int slave = 1;
    std::string fault;
    long faultAt = 0;
    int delayMs = 0;
    int turnaroundMs = 0;
};

std::map<int, unsigned short> registers;
long requestCount = 0;
Bytes previousReply;

unsigned short registerValue(int address)
{
    const auto found = registers.find(address);
    return found != registers.end() ? found->second : static_cast<unsigned short>(1000 + address);
}

int wordAt(const std::uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

void appendWord(Bytes& bytes, int word)
{
    bytes.push_back(static_cast<std::uint8_t>((word >> 8) & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(word & 0xff));
}

std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length)
{
    std::uint16_t crc = 0xffff;
    for (std::size_t at = 0; at < length; ++at) {
        crc ^= bytes[at];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xa001)
                            : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// The reply PDU to a request PDU, with the fault that changes its content.
Bytes answer(const Bytes& request, const std::string& fault)
{
    const int function = request[0];
    const int address = wordAt(&request[1]);
    const int count = wordAt(&request[3]);
    Bytes reply{static_cast<std::uint8_t>(function)};
    if (function == 3 && fault == "longest-count") {
        reply.push_back(255);
        reply.insert(reply.end(), 255, 0x55);
        return reply;
    }
    if (function == 3) {
        const int given = fault == "wrong-count" ? count - 1 : count;
        reply.push_back(static_cast<std::uint8_t>(given * 2));
        for (int at = 0; at < given; ++at) {
            appendWord(reply, registerValue(address + at));
        }
        if (fault == "wrong-function") {
            reply[0] = 4;
        }
        return reply;
    }
    const int echoedAddress = fault == "wrong-address" ? address + 1 : address;
    if (function == 6) {
        registers[address] = static_cast<unsigned short>(count);
    } else if (function == 16) {
        for (int at = 0; at < count; ++at) {
            registers[address + at] = static_cast<unsigned short>(wordAt(&request[6 + 2 * at]));
        }
    }
    appendWord(reply, echoedAddress);
    appendWord(reply, count);  // the value written, or the count
    return reply;
}

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t length)
{
    while (length > 0) {
        const ssize_t sent = write(fd, bytes, length);
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Puts a framed reply on the wire, with the faults of timing and framing.
void sendFrame(int fd, const Bytes& frame, const std::string& fault, int delayMs)
{
    if (fault == "late") {
        sleepMs(delayMs);
    }
    if (fault == "trickle") {
        for (const std::uint8_t byte : frame) {
            if (!writeAll(fd, &byte, 1)) {
                return;
            }
            sleepMs(delayMs);
        }
        return;
    }
    if (fault == "truncated") {
        writeAll(fd, frame.data(), frame.size() / 2);
        return;
    }
    if (fault == "stale-first" && !previousReply.empty()) {
        writeAll(fd, previousReply.data(), previousReply.size());
    }
    writeAll(fd, frame.data(), frame.size());
    if (fault == "duplicate") {
        sleepMs(delayMs);
        writeAll(fd, frame.data(), frame.size());
    }
}

bool readAll(int fd, std::uint8_t* into, std::size_t length)
{
    while (length > 0) {
        const ssize_t got = read(fd, into, length);
        if (got <= 0) {
            return false;
        }
        into += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

std::string faultFor(const Settings& settings)
{
    ++requestCount;
    return requestCount == settings.faultAt ? settings.fault : std::string();
}

void serveTcpConnection(int connection, const Settings& settings)
{
    for (;;) {
        std::uint8_t header[7];
        if (!readAll(connection, header, sizeof header)) {
            return;
        }
        Bytes request(static_cast<std::size_t>(wordAt(header + 4) - 1));
        if (!readAll(connection, request.data(), request.size())) {
            return;
        }
        const std::string fault = faultFor(settings);
        const Bytes pdu = answer(request, fault);
        int transaction = wordAt(header);
        if (fault == "wrong-id") {
            transaction = (transaction - 1) & 0xffff;
        }
        Bytes frame;
        appendWord(frame, transaction);
        appendWord(frame, fault == "wrong-protocol" ? 1 : 0);
        appendWord(frame, static_cast<int>(pdu.size() + 1));
        frame.push_back(static_cast<std::uint8_t>(fault == "wrong-unit" ? header[6] + 1 : header[6]));
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        sendFrame(connection, frame, fault, settings.delayMs);
        previousReply = frame;  // with this request's transaction ID
    }
}

int serveTcp(const Settings& settings)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0) {
        std::perror("misbehaving-unit: listen");
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("127.0.0.1:%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) {
            continue;
        }
        serveTcpConnection(connection, settings);
        close(connection);
    }
}

// The length of an RTU request from its first bytes; 0 when more are needed.
std::size_t rtuRequestLength(const Bytes& bytes)
{
    if (bytes.size() < 2) {
        return 0;
    }
    if (bytes[1] == 16) {
        return bytes.size() < 7 ? 0 : 9 + static_cast<std::size_t>(bytes[6]);
    }
    return 8;
}

int servePty(const Settings& settings)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("misbehaving-unit: pseudo-terminal");
        return 1;
    }
    const std::string path = ptsname(master);
    // Kept open so the line stays up while the host opens and closes it.
    const int slave = open(path.c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);

    Bytes pending;
    for (;;) {
        std::uint8_t byte = 0;
        if (read(master, &byte, 1) != 1) {
            sleepMs(5);
            continue;
        }
        pending.push_back(byte);
        const std::size_t length = rtuRequestLength(pending);
        if (length == 0 || pending.size() < length) {
            continue;
        }
        const Bytes request(pending.begin() + 1, pending.end() - 2);
        const int addressed = pending[0];
        pending.clear();
        if (addressed != settings.slave) {
            continue;
        }
        const std::string fault = faultFor(settings);
        sleepMs(settings.turnaroundMs);
        Bytes frame{static_cast<std::uint8_t>(fault == "wrong-unit" ? addressed + 1 : addressed)};
        const Bytes pdu = answer(request, fault);
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        std::uint16_t crc = crc16(frame.data(), frame.size());
        if (fault == "bad-crc") {
            ++crc;
        }
        frame.push_back(static_cast<std::uint8_t>(crc & 0xff));
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        sendFrame(master, frame, fault, settings.delayMs);
        previousReply = frame;
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    Settings settings;
    for (int at = 1; at < argc; ++at) {
        const std::string option = argv[at];
        const bool hasValue = at + 1 < argc;
        if (option == "--tcp") {
            settings.tcp = true;
        } else if (option == "--pty") {
            settings.tcp = false;
        } else if (option == "--slave" && hasValue) {
            settings.slave = std::atoi(argv[++at]);
        } else if (option == "--fault" && hasValue) {
            settings.fault = argv[++at];
        } else if (option == "--at" && hasValue) {
            settings.faultAt = std::atol(argv[++at]);
        } else if (option == "--delay-ms" && hasValue) {
            settings.delayMs = std::atoi(argv[++at]);
        } else if (option == "--turnaround-ms" && hasValue) {
            settings.turnaroundMs = std::atoi(argv[++at]);
        } else {
            std::fprintf(stderr, "misbehaving-unit: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    return settings.tcp ? serveTcp(settings) : servePty(settings);
}
