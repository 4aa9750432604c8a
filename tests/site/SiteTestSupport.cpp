/*
 * Builds the pieces that site tests need: units from the mode-1 example, TCP and serial lines, and
 * a one-unit site that joins them. It also picks free loopback ports, polls a condition until a
 * deadline, and parses what the programs print. exampleUnit reads and parses the example's
 * config.json itself, so a test fails early when that file cannot be parsed. The other helpers
 * only fill fields, hold no shared state, and can be called in any order.
 */
#include "SiteTestSupport.h"

#include <arpa/inet.h>
#include <json/reader.h>
#include <fstream>
#include <netinet/in.h>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

LoadedPlugin testPlugin() { return LoadedPlugin::load(QUORLAX_PLUGIN_PATH); }

// The config path and the working directory both point into the source tree's example, and the
// parsed JSON is kept on the unit. A file that the reader cannot parse throws with the path and
// the reader's message.
UnitLayout exampleUnit(unsigned int dataId, int slave, double intervalSeconds)
{
    const std::string example = std::string(QUORLAX_SOURCE_DIR) + "/examples/mode1";
    UnitLayout unit;
    unit.dataId = dataId;
    unit.name = "unit " + std::to_string(dataId);
    unit.slave = slave;
    unit.configPath = example + "/config.json";
    unit.workDir = example;
    std::ifstream in(unit.configPath);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &unit.config, &errors)) {
        throw std::runtime_error("cannot read " + unit.configPath + ": " + errors);
    }
    unit.intervalSeconds = intervalSeconds;
    return unit;
}

// The line and the unit are taken by value and moved in, so the caller's arguments are not
// touched.
SiteLayout oneUnitSite(LineLayout line, UnitLayout unit)
{
    line.units.push_back(std::move(unit));
    SiteLayout layout;
    layout.name = "test";
    layout.lines.push_back(std::move(line));
    return layout;
}

LineLayout tcpLine(int port, int timeoutMs)
{
    LineLayout line;
    line.name = "tcp " + std::to_string(port);
    line.kind = LineKind::Tcp;
    line.tcp.host = "127.0.0.1";
    line.tcp.port = port;
    line.timeoutMs = timeoutMs;
    return line;
}

LineLayout serialLine(const std::string& device, int timeoutMs)
{
    LineLayout line;
    line.name = device;
    line.kind = LineKind::Serial;
    line.serial.device = device;
    line.timeoutMs = timeoutMs;
    return line;
}

// Each socket stays bound until all are chosen, so the ports differ: ports
// taken one at a time may come back twice.
std::vector<int> unusedPorts(std::size_t count)
{
    std::vector<int> sockets;
    std::vector<int> ports;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose. getsockname then writes the chosen port back into the
        // address in network byte order, and ntohs below converts it.
        address.sin_port = 0;
        socklen_t length = sizeof address;
        const bool bound =
            fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        // The descriptor is kept even if bind or getsockname fails, so the cleanup below closes it
        // too.
        if (fd >= 0) {
            sockets.push_back(fd);
        }
        // On any failure, every socket opened so far is closed before the throw. A count of 0
        // opens nothing and returns an empty vector.
        if (!bound) {
            for (const int open : sockets) {
                ::close(open);
            }
            throw std::runtime_error("cannot find a free loopback port");
        }
        ports.push_back(ntohs(address.sin_port));
    }
    // The ports are released only after all of them have been chosen, so afterwards nothing
    // listens on them.
    for (const int open : sockets) {
        ::close(open);
    }
    return ports;
}

int unusedPort()
{
    return unusedPorts(1).front();
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    // The steady clock is used so that a change of wall-clock time neither shortens nor stretches
    // the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is always tried at least once, so a condition that already holds returns
        // true even with a zero limit. With a 20 ms limit, it is tried about three times.
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Json::Value parseJson(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // The parse result and the error text are not used, so a caller detects failure only from the
    // type of the returned value.
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

std::vector<std::string> textLines(const std::string& text)
{
    std::vector<std::string> all;
    std::istringstream in(text);
    // getline drops each newline, and a last line without one is still kept. So "a\nb\n" gives
    // {"a", "b"} with no empty last entry, and empty text gives an empty vector.
    for (std::string line; std::getline(in, line);) {
        all.push_back(line);
    }
    return all;
}
