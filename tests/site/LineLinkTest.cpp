// A line's link, the one place a connection to a unit is opened: it opens
// on the first request, says why it could not, and after a failed open
// waits out its back-off before trying again.

#include "SiteTestSupport.h"
#include "sim/Simulator.h"
#include "wire/HostError.h"
#include "wire/LineLink.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(LineLink, OpensOnTheFirstRequestAndSaysWhere)
{
    SimulatorOptions options;
    options.scenario = "static";
    Simulator simulator(options);
    simulator.startTcp("127.0.0.1", 0);
    simulator.unit().set(1, 321);
    LineLink link(LineKind::Tcp, {}, TcpSettings{"127.0.0.1", simulator.port()}, LineTiming{});
    EXPECT_FALSE(link.isOpen());
    const ModbusAnswer answer = link.readRegisters(1, 1, 1);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.registers, std::vector<unsigned short>{321});
    EXPECT_TRUE(link.isOpen());
    EXPECT_EQ(link.description(), "TCP 127.0.0.1:" + std::to_string(simulator.port()));
}

TEST(LineLink, AFailedOpenIsTriedAgainOnlyAfterItsBackOff)
{
    const int port = unusedPort();
    LineLink link(LineKind::Tcp, {}, TcpSettings{"127.0.0.1", port}, LineTiming{});
    link.openNow();
    EXPECT_FALSE(link.isOpen());
    EXPECT_NE(link.openFailure().find("cannot connect to 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << link.openFailure();
    // Half a second before the next attempt; meanwhile answered at once.
    EXPECT_GE(link.nextOpenAt() - Clock::now(), std::chrono::milliseconds(300));
    const ModbusAnswer held = link.readRegisters(1, 1, 1);
    EXPECT_EQ(held.failure, FailureKind::NotConnected);

    // The unit comes up on that port: once the back-off has passed, the
    // next request opens the link.
    SimulatorOptions options;
    options.scenario = "static";
    Simulator simulator(options);
    simulator.startTcp("127.0.0.1", port);
    EXPECT_FALSE(link.readRegisters(1, 1, 1).ok) << "tried again before its back-off ended";
    while (Clock::now() < link.nextOpenAt()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const ModbusAnswer back = link.readRegisters(1, 1, 1);
    EXPECT_TRUE(back.ok) << back.error;
}

TEST(LineLink, ANameThatDoesNotResolveIsBadInputNamingTheEndpointOnly)
{
    LineLink link(LineKind::Tcp, {}, TcpSettings{"no-such-unit.invalid", 1502}, LineTiming{});
    try {
        link.openNow();
        FAIL() << "opened";
    } catch (const InputError& error) {
        const std::string said = error.what();
        EXPECT_NE(said.find("cannot resolve no-such-unit.invalid"), std::string::npos) << said;
        // A site's line comes from its site file, not from an option.
        EXPECT_EQ(said.find("--"), std::string::npos) << said;
    }
    // Met by a request (a site's line), it is the request's failure.
    const ModbusAnswer answer = link.readRegisters(1, 1, 1);
    EXPECT_EQ(answer.failure, FailureKind::NotConnected);
    EXPECT_NE(answer.error.find("cannot resolve no-such-unit.invalid"), std::string::npos)
        << answer.error;
}

}  // namespace
