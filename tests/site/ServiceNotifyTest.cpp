// quorlax-host --site as the service manager runs it: the test is the
// manager, with a notification socket of its own (NOTIFY_SOCKET) and a
// watchdog interval (WATCHDOG_USEC), and reads what the controller tells
// it. A plug-in whose device hangs on demand stands for a hung line.

#include "ChildProcess.h"
#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The manager's end of the notification socket: one datagram a message.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof address.sun_path) {
            throw std::runtime_error("no notification socket at " + path);
        }
        path.copy(address.sun_path, path.size());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind " + path);
        }
    }
    ~NotifySocket()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next message; empty when none came within `limit`.
    std::string next(std::chrono::milliseconds limit)
    {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) {
            return {};
        }
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

    // Reads until `message` comes; false when it did not within `limit`.
    bool awaits(const std::string& message, std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (next(std::max(left, 1ms)) == message) {
                return true;
            }
        }
        return false;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The environment the controller is started with, as the manager sets it.
class ManagerEnvironment {
public:
    ManagerEnvironment(const std::string& socket, const std::string& watchdogMicroseconds,
                       const std::string& hangFile)
    {
        ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
        if (!watchdogMicroseconds.empty()) {
            ::setenv("WATCHDOG_USEC", watchdogMicroseconds.c_str(), 1);
        }
        ::setenv("QUORLAX_TEST_HANG_FILE", hangFile.c_str(), 1);
    }
    ~ManagerEnvironment()
    {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("QUORLAX_TEST_HANG_FILE");
    }
};

std::string siteOfOneUnit(const ScratchDir& dir, const std::string& where)
{
    const std::string port = where.substr(where.rfind(':') + 1);
    return dir.write("site.json",
                     "{\"site\": \"watched\", \"interval\": 0.1, \"lines\": [{\"name\": \"west\", "
                     "\"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
                         port + "}, \"timeoutMs\": 500, \"units\": [{\"dataId\": 1, "
                                "\"slave\": 1, \"config\": \"" +
                         kExampleConfig + "\"}]}]}\n");
}

// One second: pings every half second; a line at one poll for longer is hung.
constexpr auto kWatchdog = 1000ms;

TEST(ServiceNotify, PingsStopWhileALineHangsAndComeBackWhenItMovesOn)
{
    ScratchDir dir;
    NotifySocket manager(dir.file("notify"));
    SimulatorProcess simulator({"--scenario", "static"});
    const std::string hangFile = dir.file("hang");
    ManagerEnvironment environment(dir.file("notify"), "1000000", hangFile);
    BackgroundProgram host({kHostProgram, "--plugin", QUORLAX_HANGING_PLUGIN, "--events", "--site",
                            siteOfOneUnit(dir, simulator.where())});

    ASSERT_TRUE(manager.awaits("READY=1", 60s));
    // While the line polls, a ping comes every half interval.
    for (int ping = 0; ping < 3; ++ping) {
        ASSERT_EQ(manager.next(20 * kWatchdog), "WATCHDOG=1") << "ping " << ping;
    }

    // The device hangs in its next poll: once the line is at it for longer
    // than the interval, pings stop, however long the hang lasts.
    std::ofstream(hangFile) << "hang\n";
    const auto hangStarted = std::chrono::steady_clock::now();
    std::string message;
    while ((message = manager.next(4 * kWatchdog)) == "WATCHDOG=1") {
        ASSERT_LT(std::chrono::steady_clock::now() - hangStarted, 60s)
            << "pings go on while the line hangs";
    }
    EXPECT_EQ(message, "") << "no other message while the line hangs";
    EXPECT_EQ(manager.next(2 * kWatchdog), "") << "pings came back while the line hangs";

    // The device returns: the line moves on and pings come back.
    ::unlink(hangFile.c_str());
    EXPECT_TRUE(manager.awaits("WATCHDOG=1", 20 * kWatchdog));

    host.sendSignal(SIGTERM);
    EXPECT_TRUE(manager.awaits("STOPPING=1", 30s));
    const ProgramResult run = host.wait(30s);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // The journal says why the pings stopped, and that they resumed.
    EXPECT_NE(run.err.find("quorlax-host: watchdog pings stop: at one poll or write for more "
                           "than 1000 ms: line west\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("quorlax-host: watchdog pings resume: every line moves on\n"),
              std::string::npos)
        << run.err;
}

TEST(ServiceNotify, WithoutAWatchdogTheManagerHearsReadyAndStoppingOnly)
{
    ScratchDir dir;
    NotifySocket manager(dir.file("notify"));
    SimulatorProcess simulator({"--scenario", "static"});
    ManagerEnvironment environment(dir.file("notify"), "", dir.file("no-hang"));
    BackgroundProgram host({kHostProgram, "--plugin", QUORLAX_HANGING_PLUGIN, "--events", "--site",
                            siteOfOneUnit(dir, simulator.where())});

    ASSERT_EQ(manager.next(60s), "READY=1");
    EXPECT_EQ(manager.next(2s), "") << "a ping without a watchdog";
    host.sendSignal(SIGTERM);
    EXPECT_EQ(manager.next(30s), "STOPPING=1");
    EXPECT_EQ(host.wait(30s).exitStatus, 0);
}

}  // namespace
