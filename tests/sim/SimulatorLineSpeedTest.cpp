// The simulator emulating a real line's speed on a pseudo-terminal: a raw
// master writes one request and times each byte of the reply as it comes.

#include "sim/Simulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;

std::vector<std::uint8_t> withCrc(std::vector<std::uint8_t> frame)
{
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : frame) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                 : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

struct TimedReply {
    std::vector<std::uint8_t> bytes;
    Clock::time_point sent;
    Clock::time_point first;
    Clock::time_point last;
};

// Opens the line raw at `speed` (8 data bits, `parity`, `stopBits`), sends
// `request` and reads `length` bytes (or until two seconds pass).
TimedReply exchange(const std::string& path, const std::vector<std::uint8_t>& request,
                    std::size_t length, speed_t speed = B9600, char parity = 'N',
                    int stopBits = 1)
{
    const int line = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(line, 0) << path;
    termios settings{};
    tcgetattr(line, &settings);
    cfmakeraw(&settings);
    cfsetspeed(&settings, speed);
    settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB);
    settings.c_cflag |= (parity == 'N' ? 0 : PARENB) | (parity == 'O' ? PARODD : 0) |
                        (stopBits == 2 ? CSTOPB : 0);
    tcsetattr(line, TCSANOW, &settings);
    TimedReply reply;
    reply.sent = Clock::now();
    EXPECT_EQ(::write(line, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    const auto giveUp = reply.sent + std::chrono::seconds(2);
    while (reply.bytes.size() < length && Clock::now() < giveUp) {
        pollfd waiting{line, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        std::uint8_t chunk[300];
        const ssize_t got = ::read(line, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        const auto now = Clock::now();
        if (reply.bytes.empty()) {
            reply.first = now;
        }
        reply.last = now;
        reply.bytes.insert(reply.bytes.end(), chunk, chunk + got);
    }
    ::close(line);
    return reply;
}

struct SpeedCase {
    const char* name;
    int baud;
    speed_t speed;
    char parity;
    int stopBits;
    double turnaroundMs;  // negative: the default
    int bitsPerCharacter;
    double expectedTurnaroundMs;
};

class SimulatorLineSpeed : public testing::TestWithParam<SpeedCase> {};

TEST_P(SimulatorLineSpeed, EachByteTakesItsCharacterTimeAfterTheTurnaround)
{
    const SpeedCase& speed = GetParam();
    SimulatorOptions options;
    options.scenario = "static";
    options.slave = 2;
    options.moreSlaves = {5, 7};
    options.lineEmulation.on = true;
    options.lineEmulation.baud = speed.baud;
    options.lineEmulation.parity = speed.parity;
    options.lineEmulation.stopBits = speed.stopBits;
    options.lineEmulation.turnaroundMs = speed.turnaroundMs;
    EXPECT_EQ(options.lineEmulation.bitsPerCharacter(), speed.bitsPerCharacter);
    Simulator simulator(options);
    simulator.unitAt(5)->set(1, 0x1234);
    const std::string path = simulator.openPty();

    // Slave 5, read 20 registers from 1: 8 bytes out, 5 + 40 back.
    const auto request = withCrc({5, 3, 0, 1, 0, 20});
    const double characterUs = 1e6 * speed.bitsPerCharacter / speed.baud;
    const double turnaroundUs = 1000 * speed.expectedTurnaroundMs;
    // Spread over the reply, not sent in one burst at its end. Seen by this
    // process only when it has a core while the reply comes (and the
    // simulator too: woken late, it sends the bytes it owes at once), so on
    // a loaded machine a few exchanges may be needed to see it; a burst at
    // the end would never show it.
    constexpr int kExchanges = 5;
    bool spread = false;
    for (int attempt = 0; attempt < kExchanges && !spread; ++attempt) {
        const TimedReply reply =
            exchange(path, request, 45, speed.speed, speed.parity, speed.stopBits);
        ASSERT_EQ(reply.bytes.size(), 45u);
        EXPECT_EQ(reply.bytes[0], 5);
        EXPECT_EQ(reply.bytes[3], 0x12);
        EXPECT_EQ(reply.bytes[4], 0x34);

        const auto us = [&reply](Clock::time_point at) {
            return static_cast<double>(duration_cast<microseconds>(at - reply.sent).count());
        };
        // Never faster than the wire: the request's 8 characters, the
        // turnaround, then each reply byte once its last bit is in.
        EXPECT_GE(us(reply.first), 9 * characterUs + turnaroundUs);
        EXPECT_GE(us(reply.last), (8 + 45) * characterUs + turnaroundUs);
        // And not much slower (a loose bound: the machine is shared).
        EXPECT_LE(us(reply.last), 2 * ((8 + 45) * characterUs + turnaroundUs) + 200000);
        spread = us(reply.last) - us(reply.first) >= 20 * characterUs;
    }
    EXPECT_TRUE(spread) << "the reply came in one burst in each of " << kExchanges
                        << " exchanges";
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, SimulatorLineSpeed,
    testing::Values(SpeedCase{"at9600n1", 9600, B9600, 'N', 1, -1, 10, 3.5 * 10000 / 9600.0},
                    SpeedCase{"at4800e2", 4800, B4800, 'E', 2, 12.5, 12, 12.5},
                    SpeedCase{"at19200NoTurnaround", 19200, B19200, 'N', 1, 0, 10, 0}),
    [](const testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.name); });

TEST(SimulatorLineSpeedMismatch, AMasterAtAnotherSpeedOrStopBitsGetsNoReply)
{
    SimulatorOptions options;
    options.scenario = "static";
    options.lineEmulation.on = true;  // 9600 8N1
    Simulator simulator(options);
    const std::string path = simulator.openPty();
    const auto request = withCrc({1, 3, 0, 1, 0, 4});
    struct Master {
        speed_t speed;
        char parity;
        int stopBits;
        std::size_t answered;
    };
    // (A pseudo-terminal keeps no parity: it cannot be told.)
    for (const Master master : {Master{B19200, 'N', 1, 0}, Master{B4800, 'N', 1, 0},
                                Master{B9600, 'N', 2, 0}, Master{B9600, 'N', 1, 13}}) {
        // Two seconds when nothing comes; the master that matches is answered.
        const TimedReply reply =
            exchange(path, request, 13, master.speed, master.parity, master.stopBits);
        EXPECT_EQ(reply.bytes.size(), master.answered)
            << "speed " << master.speed << " " << master.parity << master.stopBits;
    }
}

TEST(SimulatorLineSpeedOff, APseudoTerminalAnswersAtOnceWithoutIt)
{
    SimulatorOptions options;
    options.scenario = "static";
    Simulator simulator(options);
    const std::string path = simulator.openPty();
    // Without --line-speed a pseudo-terminal keeps its own (no) speed.
    const TimedReply reply = exchange(path, withCrc({1, 3, 0, 1, 0, 20}), 45);
    ASSERT_EQ(reply.bytes.size(), 45u);
    EXPECT_LT(reply.last - reply.sent, std::chrono::milliseconds(300));
}

}  // namespace
