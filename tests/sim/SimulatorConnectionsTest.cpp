// The simulator's TCP connections: many masters served side by side, a
// master that sends half a request or trickles it holds up no one, the cap
// on connections, and the idle time-out.

#include "ModbusClient.h"

#include "sim/Simulator.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bare TCP connection that sends whatever bytes a test wants.
class RawConnection {
public:
    // Opens a blocking loopback TCP socket to `port`. A failed connect records a non-fatal test
    // failure but the object is still built, so the test goes on and its later checks fail
    // instead.
    explicit RawConnection(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ADD_FAILURE() << "cannot connect to port " << port;
        }
    }
    // The destructor's close is how a test makes this master vanish. Copying is deleted so only
    // one object ever closes the descriptor.
    ~RawConnection() { ::close(socket_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // MSG_NOSIGNAL keeps a send to a connection the simulator already closed from raising SIGPIPE
    // and killing the test process. The `(void)!` discards the result on purpose: a failed send
    // shows up later as a missing reply or a close.
    void send(const std::vector<std::uint8_t>& bytes)
    {
        (void)!::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // True when the simulator closed the connection within `within`.
    bool closedWithin(std::chrono::milliseconds within)
    {
        // Each poll waits only for the time left, but at least 1 ms. A zero timeout would not
        // block, and the loop would spin until the deadline.
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            pollfd descriptor{socket_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now());
            if (::poll(&descriptor, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) {
                continue;
            }
            std::uint8_t byte;
            // A return of 0 is an orderly close and a negative one an error such as a reset; both
            // count as closed. A data byte that does arrive is read and thrown away, and waiting
            // goes on.
            const ssize_t got = ::recv(socket_, &byte, 1, MSG_DONTWAIT);
            if (got <= 0) {
                return true;
            }
        }
        return false;
    }

    // Up to `count` bytes received within `within`.
    std::vector<std::uint8_t> receive(std::size_t count, std::chrono::milliseconds within)
    {
        std::vector<std::uint8_t> bytes;
        const auto deadline = Clock::now() + within;
        // Polls in 10 ms slices until `count` bytes arrive or the deadline passes. Each recv asks
        // only for the bytes still missing, so bytes past `count` stay in the socket for the next
        // call. A close or error ends the loop early with what has arrived so far.
        while (bytes.size() < count && Clock::now() < deadline) {
            pollfd descriptor{socket_, POLLIN, 0};
            if (::poll(&descriptor, 1, 10) <= 0) {
                continue;
            }
            std::uint8_t buffer[256];
            const ssize_t got = ::recv(socket_, buffer, std::min(sizeof(buffer), count - bytes.size()),
                                       MSG_DONTWAIT);
            if (got <= 0) {
                break;
            }
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }

private:
    int socket_;
};

// Read registers 1..4 of unit 1.
const std::vector<std::uint8_t> kRead = {0x00, 0x07, 0x00, 0x00, 0x00, 0x06,
                                         0x01, 0x03, 0x00, 0x01, 0x00, 0x04};

class SimulatorConnections : public testing::Test {
protected:
    // Each test builds its own simulator. Port 0 lets the system pick a free port, which port()
    // reports. Register 1 is set to 1001 before the server starts, so every master sees that
    // value.
    void start(ConnectionLimits limits = {})
    {
        SimulatorOptions options;
        options.scenario = "static";
        options.connectionLimits = limits;
        simulator = std::make_unique<Simulator>(options);
        simulator->unit().set(1, 1001);
        simulator->startTcp("127.0.0.1", 0);
    }

    // A fresh TCP master on its own connection. Tests that expect slow or missing replies pass a
    // short time-out so a failed read returns quickly.
    ModbusClient client(int timeoutMs = 1000)
    {
        auto connected = ModbusClient::tcp(simulator->port());
        connected.setTimeoutMs(timeoutMs);
        return connected;
    }

    // Counts the reads of register 1 that come back exactly as {1001}. A time-out, an exception or
    // a closed connection each count as zero.
    int answeredReads(ModbusClient& master, int reads)
    {
        int answered = 0;
        for (int i = 0; i < reads; ++i) {
            answered += master.read(1, 1) == std::vector<std::uint16_t>{1001} ? 1 : 0;
        }
        return answered;
    }

    std::unique_ptr<Simulator> simulator;
};

TEST_F(SimulatorConnections, HalfARequestHoldsUpNoOtherMaster)
{
    start();
    RawConnection stalled(simulator->port());
    // Sends the first 9 of kRead's 12 bytes: the 7-byte header, the function and half the start
    // address. The simulator must keep this connection waiting for the rest while it serves
    // others.
    stalled.send({kRead.begin(), kRead.begin() + 9});
    auto master = client(300);
    // Twenty reads, each with a 300 ms time-out, must all be answered. A server that blocked on
    // the stalled connection would time every one of them out.
    EXPECT_EQ(answeredReads(master, 20), 20);
}

TEST_F(SimulatorConnections, ARequestTrickledByteByByteHoldsUpNoOtherMaster)
{
    start();
    RawConnection trickling(simulator->port());
    // A write of 123 registers, one byte every 50 ms: it takes 13 s to arrive whole.
    std::atomic<bool> done{false};
    // Header length 0xFD is 253 bytes after the length field: unit, function, start (2), count
    // (2), byte count (1) and 246 data bytes for 123 registers. The frame is 6 + 253 = 259 bytes
    // in all.
    std::thread trickle([&] {
        std::vector<std::uint8_t> header = {0x00, 0x09, 0x00, 0x00, 0x00, 0xFD, 0x01, 0x10};
        // `done` is atomic because the main thread sets it while this thread reads it. The thread
        // sends header bytes first, then zeros, for as long as the test runs.
        for (std::size_t i = 0; !done; ++i) {
            trickling.send({i < header.size() ? header[i] : std::uint8_t{0}});
            std::this_thread::sleep_for(50ms);
        }
    });
    // After 200 ms about four bytes are already in, so the simulator is in the middle of a frame
    // when the other master connects.
    std::this_thread::sleep_for(200ms);
    auto master = client(300);
    const int answered = answeredReads(master, 20);
    // The thread is stopped and joined before the check. It uses `trickling` by reference, so it
    // must end before that object is destroyed at the end of the test.
    done = true;
    trickle.join();
    EXPECT_EQ(answered, 20);
}

TEST_F(SimulatorConnections, ServesManyMastersAtOnceWithTheirRequestsInterleaved)
{
    start();
    // Ten connections are open at once. The three rounds go through them in turn, so consecutive
    // requests always come from different masters.
    std::vector<ModbusClient> masters;
    for (int i = 0; i < 10; ++i) {
        masters.push_back(client());
    }
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < masters.size(); ++i) {
            EXPECT_EQ(masters[i].read(1, 1), std::vector<std::uint16_t>{1001}) << "master " << i;
        }
    }
}

TEST_F(SimulatorConnections, RequestsArrivingInPiecesOrBackToBackAreAllAnswered)
{
    start();
    RawConnection master(simulator->port());
    // Two copies of kRead make 24 bytes. The cuts at 3 and 17 split the first header, end the
    // first request inside the second piece together with the start of the second request, and
    // leave the rest for the third piece. The pauses make separate arrivals likely.
    std::vector<std::uint8_t> two = kRead;
    two.insert(two.end(), kRead.begin(), kRead.end());
    master.send({two.begin(), two.begin() + 3});
    std::this_thread::sleep_for(50ms);
    master.send({two.begin() + 3, two.begin() + 17});
    std::this_thread::sleep_for(50ms);
    master.send({two.begin() + 17, two.end()});
    // Registers 1..4 hold 1001 (0x03E9) and the unit's defaults.
    const auto replies = master.receive(2 * 17, 3000ms);
    // Each reply is 17 bytes: a 7-byte header, the function, a byte count and 8 data bytes for 4
    // registers. Its length field is 0x0B = 11.
    ASSERT_EQ(replies.size(), 2u * 17u);
    for (std::size_t at : {std::size_t{0}, std::size_t{17}}) {
        // Only the first 11 bytes are compared, up to register 1's value. Registers 2..4 hold unit
        // defaults that this test does not fix. Both replies carry transaction 7 because both
        // requests are copies of kRead.
        const std::vector<std::uint8_t> head(replies.begin() + at, replies.begin() + at + 11);
        EXPECT_EQ(head, (std::vector<std::uint8_t>{0x00, 0x07, 0x00, 0x00, 0x00, 0x0B, 0x01,
                                                   0x03, 0x08, 0x03, 0xE9}))
            << "reply at byte " << at;
    }
}

TEST_F(SimulatorConnections, AMasterBeyondTheCapIsDisconnectedAtOnce)
{
    // A cap of 2 connections.
    start(ConnectionLimits{2, 0});
    auto first = client();
    auto second = client();
    // Both masters must be served before the third connects, so both count against the cap.
    ASSERT_EQ(answeredReads(first, 1), 1);
    ASSERT_EQ(answeredReads(second, 1), 1);

    RawConnection third(simulator->port());
    // The third connection is closed, and the two admitted ones are still served afterwards.
    EXPECT_TRUE(third.closedWithin(2000ms));
    EXPECT_EQ(answeredReads(first, 1), 1);
    EXPECT_EQ(answeredReads(second, 1), 1);
}

TEST_F(SimulatorConnections, AConnectionClosedFreesItsPlaceUnderTheCap)
{
    // A cap of 1; the block below closes the only connection when `first` goes out of scope.
    start(ConnectionLimits{1, 0});
    {
        auto first = client();
        ASSERT_EQ(answeredReads(first, 1), 1);
    }
    // The simulator notices the close on its next turn; try for a while.
    const auto deadline = Clock::now() + 5s;
    bool served = false;
    // Each try opens a new master with a short time-out. A master turned away while the old place
    // is still taken fails its read, and the loop tries again until 5 s have passed.
    while (!served && Clock::now() < deadline) {
        auto next = client(300);
        served = answeredReads(next, 1) == 1;
    }
    EXPECT_TRUE(served);
}

TEST_F(SimulatorConnections, AnIdleMasterIsDisconnected)
{
    // Up to 16 connections, with a 300 ms idle time-out as the tests below use it.
    start(ConnectionLimits{16, 300});
    RawConnection silent(simulator->port());
    EXPECT_TRUE(silent.closedWithin(5000ms));

    auto master = client();
    ASSERT_EQ(answeredReads(master, 1), 1);
    // A 1000 ms pause is over three idle time-outs, so the next read is expected to fail.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(answeredReads(master, 1), 0) << "still connected after three idle time-outs";
}

TEST_F(SimulatorConnections, HalfARequestDoesNotKeepAConnectionAlive)
{
    start(ConnectionLimits{16, 300});
    RawConnection trickling(simulator->port());
    // Four bytes start a frame, then one zero byte comes about every 100 ms, well inside the 300
    // ms time-out. The test expects a close within its 50 rounds anyway, so stray bytes of an
    // unfinished request do not count as activity here.
    trickling.send({kRead.begin(), kRead.begin() + 4});
    bool closed = false;
    for (int i = 0; i < 50 && !closed; ++i) {
        trickling.send({0x00});
        closed = trickling.closedWithin(100ms);
    }
    EXPECT_TRUE(closed);
}

TEST_F(SimulatorConnections, AMasterThatKeepsAskingStaysConnected)
{
    start(ConnectionLimits{16, 300});
    auto master = client();
    // Ten requests 100 ms apart span three idle time-outs.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(answeredReads(master, 1), 1) << "request " << i;
        std::this_thread::sleep_for(100ms);
    }
}

TEST_F(SimulatorConnections, BytesThatCannotBeModbusCloseTheConnection)
{
    start();
    RawConnection master(simulator->port());
    // In a Modbus TCP header, bytes 3 and 4 are the protocol identifier, which is zero. Here they
    // are 'T' and ' '. The simulator must close this connection and still serve another master.
    master.send({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'});
    EXPECT_TRUE(master.closedWithin(2000ms));
    auto other = client();
    EXPECT_EQ(answeredReads(other, 1), 1);
}

}  // namespace

namespace {

// A function code a unit does not serve is answered with exception 1,
// illegal function, under the request's code with the exception flag set;
// codes that already carry the flag keep it.
TEST_F(SimulatorConnections, UnservedFunctionsGetIllegalFunctionUnderTheirFlaggedCode)
{
    // Each request carries only unit and function, so its length field is 2. Each reply is unit,
    // the flagged function and exception code 1, so its length is 3. For example, 0x04 comes back
    // as 0x84 = 0x04 | 0x80, and 0x80 and above come back unchanged.
    start();
    const struct {
        std::uint8_t function;
        std::uint8_t answeredAs;
    } cases[] = {{0x04, 0x84}, {0x2B, 0xAB}, {0x7F, 0xFF}, {0x80, 0x80}, {0x81, 0x81},
                 {0xFF, 0xFF}};
    RawConnection master(simulator->port());
    // Each case uses the next transaction number, starting at 1, so a reply that landed under the
    // wrong request would not match.
    std::uint8_t transaction = 0;
    for (const auto& c : cases) {
        ++transaction;
        master.send({0x00, transaction, 0x00, 0x00, 0x00, 0x02, 0x01, c.function});
        const std::vector<std::uint8_t> expected = {0x00, transaction, 0x00, 0x00, 0x00,
                                                    0x03, 0x01,        c.answeredAs, 0x01};
        // Reads exactly the 9 bytes of one reply, leaving any later bytes for the next case.
        EXPECT_EQ(master.receive(expected.size(), 5s), expected)
            << "function " << static_cast<int>(c.function);
    }
}

}  // namespace
