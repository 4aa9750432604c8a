// A line's pauses on the wire: the guard time after each reply on a serial
// line running at a real line's speed, and the wait after a TCP connection
// is made. Lower bounds only: a busy machine makes a line slower, never
// faster than its pauses.

#include "sim/Simulator.h"
#include "wire/LineLink.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::unique_ptr<Simulator> emulatedLine(std::string& path)
{
    SimulatorOptions options;
    options.scenario = "static";
    options.lineEmulation.on = true;  // 9600 8N1
    auto simulator = std::make_unique<Simulator>(options);
    path = simulator->openPty();
    return simulator;
}

TEST(LinePauses, ASerialLineKeepsItsGuardTimeAfterEveryReply)
{
    std::string path;
    const auto simulator = emulatedLine(path);
    SerialSettings serial;
    serial.device = path;
    constexpr int kReads = 5;
    constexpr int kGuardMs = 40;
    LineLink guarded(LineKind::Serial, serial, {}, LineTiming{500, kGuardMs, 0});
    ASSERT_TRUE(guarded.readRegisters(1, 1, 1).ok);  // opened; the clock starts after a reply
    const auto start = Clock::now();
    for (int read = 0; read < kReads; ++read) {
        const ModbusAnswer answer = guarded.readRegisters(1, 1, 1);
        ASSERT_TRUE(answer.ok) << answer.error;
    }
    // Each read: a guard, then 8 characters out and 7 back at 1.04 ms.
    EXPECT_GE(msSince(start), kReads * (kGuardMs + 15));
}

TEST(LinePauses, ATcpLineWaitsAfterConnectingBeforeItsFirstRequest)
{
    SimulatorOptions options;
    options.scenario = "static";
    Simulator simulator(options);
    simulator.startTcp("127.0.0.1", 0);
    TcpSettings tcp;
    tcp.host = "127.0.0.1";
    tcp.port = simulator.port();
    constexpr int kDelayMs = 300;
    LineLink link(LineKind::Tcp, {}, tcp, LineTiming{500, 0, kDelayMs});
    const auto start = Clock::now();
    ASSERT_TRUE(link.readRegisters(1, 1, 1).ok);
    EXPECT_GE(msSince(start), kDelayMs);
    // Made again after the link was reset: the wait again.
    link.reset();
    const auto again = Clock::now();
    ASSERT_TRUE(link.readRegisters(1, 1, 1).ok);
    EXPECT_GE(msSince(again), kDelayMs);
}

}  // namespace
