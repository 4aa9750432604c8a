// The simulator over real Modbus TCP on loopback, with libmodbus as the
// master: the register map, write echoes and the faults it can inject.

#include "ModbusClient.h"

#include "acquisition/PollChain.h"
#include "sim/Simulator.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace {

SimulatorOptions staticUnit()
{
    SimulatorOptions options;
    options.scenario = "static";
    return options;
}

// Every register holds a value that tells it apart: 1000 + its number.
void numberRegisters(InMemoryUnit& unit)
{
    // The tests rely on this map spanning registers 1..65.
    for (int address = InMemoryUnit::kFirstRegister; address <= InMemoryUnit::kLastRegister;
         ++address) {
        unit.set(address, static_cast<unsigned short>(1000 + address));
    }
}

class SimulatorOverTcp : public testing::Test {
protected:
    // The simulator and its client are replaced on every call, which lets one test start several
    // runs. Registers are numbered before the server starts, so no master sees unnumbered values.
    // The client is made last because only then is the port known.
    void start(SimulatorOptions options = staticUnit())
    {
        simulator = std::make_unique<Simulator>(options);
        numberRegisters(simulator->unit());
        simulator->startTcp("127.0.0.1", 0);
        client = std::make_unique<ModbusClient>(ModbusClient::tcp(simulator->port()));
    }

    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<ModbusClient> client;
};

TEST_F(SimulatorOverTcp, PicksAFreePortAndServesRegistersOneToSixtyFive)
{
    start();
    EXPECT_GT(simulator->port(), 0);
    const auto values = client->read(1, 65);
    ASSERT_EQ(values.size(), 65u) << modbus_strerror(client->error());
    for (int address = 1; address <= 65; ++address) {
        EXPECT_EQ(values[static_cast<std::size_t>(address - 1)], 1000 + address) << address;
    }
}

TEST_F(SimulatorOverTcp, AnswersEachReadOfThePollChain)
{
    start();
    // Each poll-chain step's read must return its register count, with values matching the
    // numbering.
    for (const auto& step : kPollChain) {
        const auto values = client->read(step.startRegister, step.registerCount);
        ASSERT_EQ(values.size(), static_cast<std::size_t>(step.registerCount)) << step.state;
        for (int i = 0; i < step.registerCount; ++i) {
            EXPECT_EQ(values[static_cast<std::size_t>(i)], 1000 + step.startRegister + i);
        }
    }
}

TEST_F(SimulatorOverTcp, ReadsReachingOutsideTheMapGetIllegalDataAddress)
{
    start();
    struct Range {
        int start;
        int count;
    };
    // Every range goes out of the map at least in part: 0 is below the first register, 66 is above
    // the last, {60,10} ends at 69 and {1,66} ends at 66. One register past the map refuses the
    // whole request.
    for (const Range range : {Range{0, 1}, Range{66, 1}, Range{0, 65}, Range{60, 10},
                              Range{1, 66}, Range{1000, 3}}) {
        EXPECT_TRUE(client->read(range.start, range.count).empty()) << range.start;
        EXPECT_EQ(client->error(), EMBXILADD) << range.start << "+" << range.count;
    }
    // The connection stays usable after the exceptions.
    EXPECT_EQ(client->read(65, 1), std::vector<std::uint16_t>{1065});
}

TEST_F(SimulatorOverTcp, StoresWritesAndEchoesThem)
{
    start();
    EXPECT_EQ(client->writeEcho(13, 85), std::vector<std::uint16_t>{85});
    EXPECT_EQ(simulator->unit().get(13), 85);
    EXPECT_EQ(client->writeManyEcho(7, {31, 32, 33}), std::vector<std::uint16_t>{3});
    EXPECT_EQ(client->read(7, 3), (std::vector<std::uint16_t>{31, 32, 33}));
    // A negative air temperature travels as its two's complement.
    EXPECT_EQ(client->writeEcho(22, 0xFFFF), std::vector<std::uint16_t>{0xFFFF});
    // Register 22's stored 0xFFFF read as a 16-bit signed value is -1.
    EXPECT_EQ(static_cast<short>(simulator->unit().get(22)), -1);
}

TEST_F(SimulatorOverTcp, WritesOutsideTheMapAreRefusedAndChangeNothing)
{
    start();
    EXPECT_TRUE(client->writeEcho(66, 5).empty());
    EXPECT_EQ(client->error(), EMBXILADD);
    // A block of 64..66 is refused as a whole, so registers 64 and 65 keep their numbered values.
    EXPECT_TRUE(client->writeManyEcho(64, {1, 2, 3}).empty());
    EXPECT_EQ(client->error(), EMBXILADD);
    EXPECT_EQ(simulator->unit().get(64), 1064);
    EXPECT_EQ(simulator->unit().get(65), 1065);
}

TEST_F(SimulatorOverTcp, BadEchoStoresTheValueButEchoesAnother)
{
    auto options = staticUnit();
    options.badEcho = true;
    start(options);
    // With badEcho the single write stores 170 but echoes 171, and the multiple write of two
    // registers echoes 3 instead of 2. The read afterwards shows the stored values are right.
    EXPECT_EQ(client->writeEcho(13, 170), std::vector<std::uint16_t>{171});
    EXPECT_EQ(simulator->unit().get(13), 170);
    EXPECT_EQ(client->writeManyEcho(1, {250, 55}), std::vector<std::uint16_t>{3});
    EXPECT_EQ(client->read(1, 2), (std::vector<std::uint16_t>{250, 55}));
}

TEST_F(SimulatorOverTcp, DropEveryThirdRequestLeavesExactlyThoseUnanswered)
{
    auto options = staticUnit();
    // With dropEvery set to 3, requests 3 and 6 go unanswered. The 300 ms time-out keeps the seven
    // reads short.
    options.dropEvery = 3;
    start(options);
    client->setTimeoutMs(300);
    std::vector<bool> answered;
    for (int request = 1; request <= 7; ++request) {
        answered.push_back(!client->read(1, 4).empty());
    }
    EXPECT_EQ(answered, (std::vector<bool>{true, true, false, true, true, false, true}));
}

// What a master saw of each request: 'a' answered rightly, 't' no reply,
// 'd' a damaged reply.
std::string outcomes(ModbusClient& client, int requests)
{
    // Reads registers 3..4, which must come back as {1003, 1004}. Any other result, such as an
    // exception, is '?'.
    std::string seen;
    for (int request = 0; request < requests; ++request) {
        const auto values = client.read(3, 2);
        if (values == std::vector<std::uint16_t>{1003, 1004}) {
            seen += 'a';
        } else if (values.empty() && client.error() == ETIMEDOUT) {
            seen += 't';
        } else if (values.empty() && client.error() == EMBBADDATA) {
            seen += 'd';
        } else {
            seen += '?';
        }
    }
    return seen;
}

TEST_F(SimulatorOverTcp, RandomFaultsFollowTheirSeedAndAreCountedAsInjected)
{
    auto options = staticUnit();
    options.dropRate = 0.2;
    options.corruptRate = 0.2;
    options.faultSeed = 5;
    constexpr int kRequests = 30;
    std::vector<std::string> runs;
    // Three full runs: seed 5 twice, then seed 6. Each start builds a fresh simulator, so each
    // run's faults begin from its own seed.
    for (unsigned int seed : {5u, 5u, 6u}) {
        options.faultSeed = seed;
        start(options);
        client->setTimeoutMs(150);
        const std::string seen = outcomes(*client, kRequests);
        // Stopping first means the counts are final before they are read. Every request is
        // counted, including those dropped.
        simulator->stop();
        const FaultCounts counts = simulator->faultCounts();
        EXPECT_EQ(counts.requests, static_cast<unsigned long>(kRequests));
        EXPECT_EQ(counts.dropped, static_cast<unsigned long>(std::count(seen.begin(), seen.end(), 't')))
            << seen;
        EXPECT_EQ(counts.corrupted,
                  static_cast<unsigned long>(std::count(seen.begin(), seen.end(), 'd')))
            << seen;
        EXPECT_EQ(seen.find('?'), std::string::npos) << seen;
        runs.push_back(seen);
    }
    // Both kinds happened, the same seed gave the same faults, another seed others.
    EXPECT_NE(runs[0].find('t'), std::string::npos) << runs[0];
    EXPECT_NE(runs[0].find('d'), std::string::npos) << runs[0];
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0], runs[2]);
}

TEST_F(SimulatorOverTcp, DelayRateHoldsBackOnlyItsShare)
{
    auto options = staticUnit();
    options.delayMs = 300;
    options.delayRate = 0.5;
    start(options);
    client->setTimeoutMs(3000);
    // A read that takes 300 ms or more counts as held. The 3000 ms time-out lets held reads still
    // be answered.
    unsigned long held = 0;
    unsigned long prompt = 0;
    for (int request = 0; request < 12; ++request) {
        const auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(client->read(3, 1), std::vector<std::uint16_t>{1003});
        const auto took = std::chrono::steady_clock::now() - before;
        // The conditional picks which counter to increment.
        ++(took >= std::chrono::milliseconds(300) ? held : prompt);
    }
    simulator->stop();
    EXPECT_EQ(simulator->faultCounts().delayed, held);
    EXPECT_GT(held, 0u);
    EXPECT_GT(prompt, 0u);
}

TEST_F(SimulatorOverTcp, ExceptionAtRefusesEveryRequestCoveringTheRegister)
{
    auto options = staticUnit();
    // Any read or write whose range covers register 24 is refused, including a read of all 65
    // registers. The refused write leaves 1024 in place.
    options.exceptionAt = 24;
    start(options);
    EXPECT_TRUE(client->read(24, 1).empty());
    EXPECT_EQ(client->error(), EMBXILADD);
    EXPECT_TRUE(client->read(1, 65).empty());
    EXPECT_EQ(client->error(), EMBXILADD);
    EXPECT_TRUE(client->writeEcho(24, 100).empty());
    EXPECT_EQ(simulator->unit().get(24), 1024);
    // Its neighbours answer.
    EXPECT_EQ(client->read(22, 2), (std::vector<std::uint16_t>{1022, 1023}));
    EXPECT_EQ(client->read(25, 1), std::vector<std::uint16_t>{1025});
}

TEST_F(SimulatorOverTcp, DelayHoldsBackTheReply)
{
    auto options = staticUnit();
    options.delayMs = 300;
    start(options);
    // A 100 ms time-out ends before the 300 ms delay, so this read times out.
    client->setTimeoutMs(100);
    EXPECT_TRUE(client->read(1, 1).empty());
    EXPECT_EQ(client->error(), ETIMEDOUT);

    // A separate connection with a 3000 ms time-out waits out the delay and is answered after at
    // least 300 ms.
    auto patient = ModbusClient::tcp(simulator->port());
    patient.setTimeoutMs(3000);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(patient.read(2, 1), std::vector<std::uint16_t>{1002});
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
}

TEST_F(SimulatorOverTcp, AnswersItsOwnAddressAndTheDirectOnesOnly)
{
    auto options = staticUnit();
    options.slave = 7;
    start(options);
    client->setTimeoutMs(300);
    struct Case {
        int slave;
        bool answered;
    };
    // Slave 7 answers its own address and also 0 and 255. Other addresses get no reply and run
    // into the 300 ms time-out.
    for (const Case c : {Case{7, true}, Case{0, true}, Case{255, true}, Case{1, false},
                         Case{8, false}}) {
        client->setSlave(c.slave);
        EXPECT_EQ(!client->read(1, 1).empty(), c.answered) << "slave " << c.slave;
    }
}

TEST_F(SimulatorOverTcp, OtherFunctionsGetIllegalFunction)
{
    start();
    // Read input registers 1..2, read coils 1..8.
    EXPECT_EQ(client->exceptionTo(MODBUS_FC_READ_INPUT_REGISTERS, {0, 1, 0, 2}),
              MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    EXPECT_EQ(client->exceptionTo(MODBUS_FC_READ_COILS, {0, 1, 0, 8}),
              MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    // A read of 126 registers breaks the protocol's limit.
    EXPECT_EQ(client->exceptionTo(MODBUS_FC_READ_HOLDING_REGISTERS, {0, 1, 0, 126}),
              MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
}

TEST_F(SimulatorOverTcp, ServesSeveralMastersAtOnce)
{
    start();
    // Both masters share one unit, so the second master's write is what the first one reads.
    auto second = ModbusClient::tcp(simulator->port());
    EXPECT_EQ(second.writeEcho(2, 44), std::vector<std::uint16_t>{44});
    EXPECT_EQ(client->read(2, 1), std::vector<std::uint16_t>{44});
    EXPECT_EQ(second.read(1, 1), std::vector<std::uint16_t>{1001});
}

TEST_F(SimulatorOverTcp, DemoMovesTheUnitWhileServing)
{
    auto options = staticUnit();
    options.scenario = "demo";
    options.stepMs = 10;
    start(options);
    const auto first = client->read(45, 1);
    ASSERT_EQ(first.size(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto now = first;
    // With 10 ms steps, register 45 is read until it changes or 10 s pass.
    while (now == first && std::chrono::steady_clock::now() < deadline) {
        now = client->read(45, 1);
    }
    EXPECT_NE(now, first) << "the heartbeat never moved";
}

TEST_F(SimulatorOverTcp, StopsAndStartsAgain)
{
    start();
    const int port = simulator->port();
    // Dropping the client closes its connection before the server stops.
    client.reset();
    simulator->stop();
    EXPECT_FALSE(simulator->running());
    // With nothing listening on the old port, making a client throws.
    EXPECT_THROW(ModbusClient::tcp(port), std::runtime_error);

    // Restarting keeps the same unit, so register 65 still holds 1065, now on a new free port.
    simulator->startTcp("127.0.0.1", 0);
    EXPECT_EQ(ModbusClient::tcp(simulator->port()).read(65, 1), std::vector<std::uint16_t>{1065});
}

TEST_F(SimulatorOverTcp, APortInUseIsAClearError)
{
    start();
    Simulator second(staticUnit());
    try {
        second.startTcp("127.0.0.1", simulator->port());
        FAIL() << "bound a port in use";
    } catch (const std::runtime_error& error) {
        // The error must name the host and the port in use.
        EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(simulator->port())),
                  std::string::npos)
            << error.what();
    }
    // Starting a simulator that is already serving is a logic error.
    EXPECT_THROW(simulator->startTcp("127.0.0.1", 0), std::logic_error);
}

}  // namespace
