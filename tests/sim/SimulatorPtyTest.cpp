// The simulator as an RTU slave on a pseudo-terminal, with libmodbus as the
// master opening the path the simulator hands out.

#include "ModbusClient.h"

#include "sim/Simulator.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// SetUp runs before each test, so each test gets a fresh slave 3 whose registers 1..65 hold 2000 +
// address. openPty hands back the path a master opens.
class SimulatorOnPty : public testing::Test {
protected:
    void SetUp() override
    {
        SimulatorOptions options;
        options.scenario = "static";
        options.slave = 3;
        simulator = std::make_unique<Simulator>(options);
        for (int address = 1; address <= 65; ++address) {
            simulator->unit().set(address, static_cast<unsigned short>(2000 + address));
        }
        path = simulator->openPty();
    }

    std::unique_ptr<Simulator> simulator;
    std::string path;
};

TEST_F(SimulatorOnPty, ServesTheRegisterMapOverRtu)
{
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    auto client = ModbusClient::rtu(path, 3);
    const auto values = client.read(1, 65);
    ASSERT_EQ(values.size(), 65u) << modbus_strerror(client.error());
    EXPECT_EQ(values.front(), 2001);
    EXPECT_EQ(values.back(), 2065);
    // One register past the 65-register map is refused with illegal data address.
    EXPECT_TRUE(client.read(66, 1).empty());
    EXPECT_EQ(client.error(), EMBXILADD);
}

TEST_F(SimulatorOnPty, EchoesWritesWithTheirChecksum)
{
    auto client = ModbusClient::rtu(path, 3);
    EXPECT_EQ(client.writeEcho(13, 170), std::vector<std::uint16_t>{170});
    // A multiple write's echo is the count written, {4}. The block 62..65 puts its last value, 4,
    // in register 65.
    EXPECT_EQ(client.writeManyEcho(62, {1, 2, 3, 4}), std::vector<std::uint16_t>{4});
    EXPECT_EQ(simulator->unit().get(13), 170);
    EXPECT_EQ(simulator->unit().get(65), 4);
}

TEST_F(SimulatorOnPty, BroadcastWritesAreStoredSilentlyAndOtherSlavesGetNoReply)
{
    // Unit 0 is a broadcast: the simulator stores the write but sends nothing, so the master times
    // out after 300 ms.
    auto client = ModbusClient::rtu(path, 0);
    client.setTimeoutMs(300);
    EXPECT_TRUE(client.writeEcho(14, 1).empty());
    EXPECT_EQ(client.error(), ETIMEDOUT);
    EXPECT_EQ(simulator->unit().get(14), 1);

    // Last: on a shared line the frame after another slave's request is
    // that slave's reply, which the simulator (libmodbus) passes over.
    client.setSlave(4);
    EXPECT_TRUE(client.read(1, 1).empty());
    EXPECT_EQ(client.error(), ETIMEDOUT);
}

TEST_F(SimulatorOnPty, AMasterCanCloseAndOpenTheLineAgain)
{
    {
        auto first = ModbusClient::rtu(path, 3);
        EXPECT_EQ(first.read(1, 1), std::vector<std::uint16_t>{2001});
    }
    auto second = ModbusClient::rtu(path, 3);
    EXPECT_EQ(second.read(2, 1), std::vector<std::uint16_t>{2002});
    EXPECT_TRUE(simulator->running());
}

TEST(SimulatorSerial, ADeviceThatCannotBeOpenedIsNamed)
{
    // Default options; opening a missing device must throw an error that names the path and leave
    // the simulator stopped.
    Simulator simulator(SimulatorOptions{});
    try {
        simulator.startRtu("/dev/no-such-port", 9600, 'N', 8, 1);
        FAIL() << "opened a missing port";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("/dev/no-such-port"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(simulator.running());
}

}  // namespace
