// The libmodbus transport against the simulator core on the wire: what a
// read or write gives the device, and each way a request can fail.

#include "sim/Simulator.h"
#include "wire/HostError.h"
#include "wire/LibmodbusTransport.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <modbus/modbus.h>

namespace {

// The reply timeout given to every transport opened here. The dropped-reply cases wait this long
// before they see "timeout".
constexpr int kTimeoutMs = 150;

// The simulator is declared first, so the transport is destroyed before it. Port 0 lets the system
// pick a free port, which port() then reports. The scenario is always set to "static", whatever
// the options say.
struct Served {
    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<LibmodbusTransport> transport;

    explicit Served(SimulatorOptions options = {})
    {
        options.scenario = "static";
        simulator = std::make_unique<Simulator>(options);
        simulator->startTcp("127.0.0.1", 0);
        transport = std::make_unique<LibmodbusTransport>(
            LibmodbusTransport::openTcp("127.0.0.1", simulator->port(), kTimeoutMs));
    }
};

TEST(LibmodbusTransport, ReadsTheRegistersTheUnitHolds)
{
    Served served;
    // Each address from 1 to 65 holds its address × 1000, so 65 gives 65000, which still fits 16
    // bits. 65 is the last address the static unit answers for: the failure cases show that 66 is
    // refused.
    for (int address = 1; address <= 65; ++address) {
        served.simulator->unit().set(address, static_cast<unsigned short>(address * 1000));
    }
    const ModbusAnswer answer = served.transport->readRegisters(1, 62, 4);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.registers, (std::vector<unsigned short>{62000, 63000, 64000, 65000}));
}

TEST(LibmodbusTransport, WritesGiveTheEchoedValueAndCount)
{
    Served served;
    const ModbusAnswer single = served.transport->writeRegister(1, 13, 85);
    ASSERT_TRUE(single.ok) << single.error;
    EXPECT_EQ(single.registers, std::vector<unsigned short>{85});
    const ModbusAnswer multiple = served.transport->writeRegisters(1, 7, {1, 2, 3});
    ASSERT_TRUE(multiple.ok) << multiple.error;
    // A multiple write answers with two registers. The second is the count written, 3 here; the
    // first is 16, just as it is for the write at 22 in the RTU test.
    EXPECT_EQ(multiple.registers, (std::vector<unsigned short>{16, 3}));
    EXPECT_EQ(served.simulator->unit().get(13), 85);
    // The values 1, 2 and 3 go to addresses 7, 8 and 9, so 9 holds 3.
    EXPECT_EQ(served.simulator->unit().get(9), 3);
}

TEST(LibmodbusTransport, AWrongEchoReachesTheDeviceAsItCame)
{
    SimulatorOptions options;
    options.badEcho = true;
    Served served(options);
    // The single write of 170 comes back as 171, and the transport passes it on without refusing
    // it. The multiple-write reply is unchanged.
    EXPECT_EQ(served.transport->writeRegister(1, 13, 170).registers,
              std::vector<unsigned short>{171});
    EXPECT_EQ(served.transport->writeRegisters(1, 7, {1, 2}).registers,
              (std::vector<unsigned short>{16, 3}));
}

struct Failure {
    const char* name;
    SimulatorOptions options;
    int request;  // 0 read, 1 single write, 2 multiple write
    int start;
    std::string reason;
};

class LibmodbusTransportFailure : public testing::TestWithParam<Failure> {};

TEST_P(LibmodbusTransportFailure, GivesAShortReason)
{
    const Failure& failure = GetParam();
    Served served(failure.options);
    ModbusAnswer answer;
    // Reads and multiple writes cover two addresses from `start`, and a single write covers one.
    switch (failure.request) {
    case 0: answer = served.transport->readRegisters(1, failure.start, 2); break;
    case 1: answer = served.transport->writeRegister(1, failure.start, 5); break;
    default: answer = served.transport->writeRegisters(1, failure.start, {5, 6}); break;
    }
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, failure.reason);
    // The next request is not confused by the failed one.
    EXPECT_TRUE(served.transport->readRegisters(1, 1, 4).ok);
}

// Builds options with only exceptionAt set, so a case can give them inline in the value list.
SimulatorOptions exceptionAt(int address)
{
    SimulatorOptions options;
    options.exceptionAt = address;
    return options;
}

// The read from 65 covers 65 and 66, and 66 is outside the map. The injected read from 13 covers
// 14, where the exception is set. Exception 2 is the Modbus illegal-data-address code.
INSTANTIATE_TEST_SUITE_P(
    Requests, LibmodbusTransportFailure,
    testing::Values(Failure{"ReadOutsideTheMap", {}, 0, 65, "exception 2"},
                    Failure{"SingleWriteOutsideTheMap", {}, 1, 66, "exception 2"},
                    Failure{"MultipleWriteOutsideTheMap", {}, 2, 65, "exception 2"},
                    Failure{"ExceptionInjected", exceptionAt(14), 0, 13, "exception 2"},
                    Failure{"WriteExceptionInjected", exceptionAt(13), 1, 13, "exception 2"}),
    [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

TEST(LibmodbusTransport, NoReplyIsATimeout)
{
    SimulatorOptions options;
    // With every second request dropped, the first read is answered, the write after it gets no
    // reply, and the third request is answered again.
    options.dropEvery = 2;
    Served served(options);
    EXPECT_TRUE(served.transport->readRegisters(1, 1, 4).ok);
    EXPECT_EQ(served.transport->writeRegister(1, 13, 170).error, "timeout");
    EXPECT_TRUE(served.transport->readRegisters(1, 1, 4).ok);
}

TEST(LibmodbusTransport, ConnectsAgainAfterTheLinkWasLost)
{
    Served served;
    const int port = served.simulator->port();
    ASSERT_TRUE(served.transport->readRegisters(1, 1, 4).ok);
    // Resetting the pointer stops the simulator. The next read fails, and the one after it reports
    // "not connected: ".
    served.simulator.reset();
    const ModbusAnswer lost = served.transport->readRegisters(1, 1, 4);
    EXPECT_FALSE(lost.ok);
    EXPECT_EQ(served.transport->readRegisters(1, 1, 4).error.rfind("not connected: ", 0), 0u);

    SimulatorOptions options;
    options.scenario = "static";
    Simulator again(options);
    // A new simulator on the same port, with a value set. The next read connects again and returns
    // that value.
    again.startTcp("127.0.0.1", port);
    again.unit().set(1, 4321);
    const ModbusAnswer back = served.transport->readRegisters(1, 1, 1);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.registers, std::vector<unsigned short>{4321});
}

TEST(LibmodbusTransport, ServesRtuOnAPseudoTerminal)
{
    SimulatorOptions options;
    options.scenario = "static";
    options.slave = 5;
    Simulator simulator(options);
    const std::string device = simulator.openPty();
    simulator.unit().set(23, 47);
    auto transport = LibmodbusTransport::openRtu(device, 9600, 'N', 8, 1, kTimeoutMs);
    // The description gives the device, the baud rate and then data bits, parity and stop bits, as
    // "8N1".
    EXPECT_EQ(transport.description(), "RTU " + device + " 9600 8N1");
    const ModbusAnswer read = transport.readRegisters(5, 23, 1);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.registers, std::vector<unsigned short>{47});
    // 0xfff6 is 65526, a full 16-bit value. The reply shape is the same as for TCP: 16 followed by
    // the count, 2.
    EXPECT_EQ(transport.writeRegisters(5, 22, {0xfff6, 50}).registers,
              (std::vector<unsigned short>{16, 2}));
    // Another slave's address gets no answer on a serial line.
    EXPECT_EQ(transport.readRegisters(6, 23, 1).error, "timeout");
}

TEST(LibmodbusTransport, RequestsTooLargeForOneFrameAreNotSent)
{
    Served served;
    // 125 registers is the most that one read may ask for and 123 the most for one write, so these
    // requests fail with a reason and nothing is sent.
    EXPECT_EQ(served.transport->readRegisters(1, 1, 126).error, "cannot read 126 registers");
    EXPECT_EQ(served.transport->writeRegisters(1, 1, std::vector<unsigned short>(124)).error,
              "cannot write 124 registers in one request");
}

TEST(LibmodbusTransport, ReasonsForLibraryErrors)
{
    // Modbus exception errors map to "exception N". CRC and reply errors get short words. System
    // errors keep a prefix that says whether the link was lost or never connected.
    EXPECT_EQ(LibmodbusTransport::failureReason(ETIMEDOUT), "timeout");
    EXPECT_EQ(LibmodbusTransport::failureReason(EMBXILFUN), "exception 1");
    EXPECT_EQ(LibmodbusTransport::failureReason(EMBXSBUSY), "exception 6");
    EXPECT_EQ(LibmodbusTransport::failureReason(EMBXGTAR), "exception 11");
    EXPECT_EQ(LibmodbusTransport::failureReason(EMBBADCRC), "bad CRC");
    EXPECT_EQ(LibmodbusTransport::failureReason(EMBBADDATA), "bad reply");
    EXPECT_EQ(LibmodbusTransport::failureReason(ECONNRESET).rfind("connection lost: ", 0), 0u);
    EXPECT_EQ(LibmodbusTransport::failureReason(EBADF).rfind("not connected: ", 0), 0u);
}

TEST(LibmodbusTransport, OpeningFailuresSayWhoseFaultItIs)
{
    // A serial device that cannot be opened is an InputError, a fault in what was given, while a
    // TCP peer that refuses the connection is a RunError.
    EXPECT_THROW(LibmodbusTransport::openRtu("/nonexistent/tty", 9600, 'N', 8, 1, 100),
                 InputError);
    // A listener that is gone: bound by a simulator that has stopped.
    int port = 0;
    {
        SimulatorOptions options;
        options.scenario = "static";
        Simulator gone(options);
        gone.startTcp("127.0.0.1", 0);
        port = gone.port();
    }
    // The simulator's scope ended, so nothing listens on its port any more and the connect fails.
    EXPECT_THROW(LibmodbusTransport::openTcp("127.0.0.1", port, 100), RunError);
}

}  // namespace
