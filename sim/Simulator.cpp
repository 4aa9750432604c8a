/*
 * Runs one simulated line on a background thread. The constructor builds the main unit and any
 * further units from defaults and registers files. startTcp, startRtu or openPty hand an endpoint
 * to serve(), which starts run(). run() polls the endpoint's descriptors together with a wake
 * pipe, passes input through a RequestHandler to the units, and steps the demo scenario on its
 * schedule. stop() writes to the wake pipe, which also cuts reply pauses and waitUntil short, then
 * joins the thread; a failure inside the thread is kept under a mutex for failure().
 */
#include "sim/Simulator.h"

#include "sim/DemoScenario.h"
#include "sim/Endpoint.h"
#include "sim/PseudoTerminal.h"
#include "sim/RegistersFile.h"
#include "sim/RequestHandler.h"
#include "sim/SerialEndpoint.h"
#include "sim/TcpEndpoint.h"
#include "sim/UnitDefaults.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void checkOptions(const SimulatorOptions& options)
{
    if (options.scenario != "demo" && options.scenario != "static") {
        throw std::runtime_error("unknown scenario \"" + options.scenario +
                                 "\": choose demo or static");
    }
    // The main address may be anything from 0 to 255 here, wider than --slave's 1 to 247. Further
    // units must stay within 1 to 247 and differ from the main one.
    if (options.slave < 0 || options.slave > 255) {
        throw std::runtime_error("slave address " + std::to_string(options.slave) +
                                 " is outside 0 to 255");
    }
    for (int slave : options.moreSlaves) {
        if (slave < 1 || slave > 247 || slave == options.slave) {
            throw std::runtime_error("slave address " + std::to_string(slave) +
                                     " must be from 1 to 247 and given once");
        }
    }
    if (options.dropEvery < 0 || options.delayMs < 0 || options.exceptionAt < 0) {
        throw std::runtime_error("fault settings must not be negative");
    }
    if (options.connectionLimits.maxConnections < 1 ||
        options.connectionLimits.idleTimeoutMs < 0) {
        throw std::runtime_error("at least one connection must be allowed, and the idle "
                                 "time-out must not be negative");
    }
    if (options.stepMs <= 0) {
        throw std::runtime_error("the demo step must be at least 1 ms");
    }
}

}  // namespace

Simulator::Simulator(SimulatorOptions options) : options_(std::move(options))
{
    checkOptions(options_);
    loadUnitDefaults(unit_);
    // Later sets overwrite earlier ones, so the main unit gets the defaults, then the common file,
    // then the file for its own address.
    if (!options_.registersFile.empty()) {
        for (const auto& entry : loadRegistersFile(options_.registersFile)) {
            unit_.set(entry.first, entry.second);
        }
    }
    const auto ownRegisters = options_.slaveRegistersFiles.find(options_.slave);
    if (ownRegisters != options_.slaveRegistersFiles.end()) {
        for (const auto& entry : loadRegistersFile(ownRegisters->second)) {
            unit_.set(entry.first, entry.second);
        }
    }
    unit_.setWrongEcho(options_.badEcho);
    for (int slave : options_.moreSlaves) {
        auto unit = std::make_unique<InMemoryUnit>();
        loadUnitDefaults(*unit);
        const auto file = options_.slaveRegistersFiles.find(slave);
        // A further unit's own file replaces the common file rather than adding to it. With
        // --registers all.json --registers 2=b.json and --slave 1,2, unit 1 gets the defaults and
        // all.json, while unit 2 gets the defaults and b.json only.
        const std::string path = file != options_.slaveRegistersFiles.end() ? file->second
                                                                           : options_.registersFile;
        if (!path.empty()) {
            for (const auto& entry : loadRegistersFile(path)) {
                unit->set(entry.first, entry.second);
            }
        }
        unit->setWrongEcho(options_.badEcho);
        moreUnits_[slave] = std::move(unit);
    }
    // The handler counts faults into this same object, and faultCounts() returns a copy of it.
    faultCounts_ = std::make_shared<FaultCounts>();
    // With the static scenario, scenario_ stays empty and run() never steps the units.
    if (options_.scenario == "demo") {
        scenario_ = std::make_unique<DemoScenario>(options_.randomStart);
    }
    int wake[2];
    // The pipe is non-blocking, so stop() can drain it until a read finds it empty.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("cannot create the stop pipe: ") +
                                 std::strerror(errno));
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
}

Simulator::~Simulator()
{
    // The thread polls the wake pipe, so it is joined before the pipe's ends are closed.
    stop();
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void Simulator::startTcp(const std::string& host, int port)
{
    if (port < 0 || port > 65535) {
        throw std::runtime_error("TCP port " + std::to_string(port) + " is outside 0 to 65535");
    }
    serve(std::make_unique<TcpEndpoint>(host, port, options_.connectionLimits));
}

void Simulator::startRtu(const std::string& device, int baud, char parity, int dataBits,
                         int stopBits)
{
    auto endpoint = std::make_unique<SerialEndpoint>(
        device, SerialSettings{baud, parity, dataBits, stopBits}, options_.slave);
    // libmodbus on its own would keep only frames for the main address.
    if (!options_.moreSlaves.empty()) {
        endpoint->acceptAllAddresses();
    }
    // Emulation is set up before serve() starts the thread, so the thread never sees the endpoint
    // without its wire.
    if (options_.lineEmulation.on) {
        endpoint->emulate(options_.lineEmulation, [this](Clock::time_point until) { return waitUntil(until); },
                           wireCharacters_);
    }
    serve(std::move(endpoint));
}

std::string Simulator::openPty()
{
    auto terminal = PseudoTerminal::open();
    // The path is read before the terminal is moved into the endpoint.
    const std::string path = terminal.slavePath();
    auto endpoint = std::make_unique<SerialEndpoint>(std::move(terminal), options_.slave);
    if (!options_.moreSlaves.empty()) {
        endpoint->acceptAllAddresses();
    }
    if (options_.lineEmulation.on) {
        endpoint->emulate(options_.lineEmulation, [this](Clock::time_point until) { return waitUntil(until); },
                           wireCharacters_);
    }
    serve(std::move(endpoint));
    return path;
}

void Simulator::serve(std::unique_ptr<Endpoint> endpoint)
{
    // A thread that ended on its own after a failure stays joinable until stop() joins it, so
    // stop() is needed before serving again.
    if (thread_.joinable()) {
        throw std::logic_error("the simulator already serves a line; stop it first");
    }
    endpoint_ = std::move(endpoint);
    {
        std::lock_guard<std::mutex> lock(failureMutex_);
        failure_.clear();
    }
    // running_ is set before the thread starts, so a caller checking it right after serve() sees
    // true.
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

// Returns true once `until` is reached, and false as soon as the wake pipe is readable, meaning
// the simulator is stopping. Each pass recomputes the time left, so a signal that interrupts ppoll
// only shortens one pass. The wake byte stays in the pipe, so every later wait in the same run
// also returns false at once.
bool Simulator::waitUntil(Clock::time_point until) const
{
    for (;;) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) {
            return true;
        }
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(nanoseconds / 1000000000),
                            static_cast<long>(nanoseconds % 1000000000)};
        pollfd wake{wakeRead_, POLLIN, 0};
        const int ready = ::ppoll(&wake, 1, &wait, nullptr);
        if (ready > 0) {
            return false;
        }
        if (ready < 0 && errno != EINTR) {
            return true;  // cannot wait: send at once rather than never
        }
    }
}

int Simulator::port() const
{
    // Gives 0 until a line is served, and 0 again after stop() has released the endpoint.
    return endpoint_ ? endpoint_->port() : 0;
}

void Simulator::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    const char wake = 1;
    (void)!::write(wakeWrite_, &wake, 1);
    thread_.join();
    // The endpoint, and with it the line, is released only after the thread that uses it has
    // ended.
    endpoint_.reset();
    char drained[16];
    // Emptying the pipe keeps the next run from seeing a stop request at once.
    while (::read(wakeRead_, drained, sizeof(drained)) > 0) {
    }
    running_ = false;
}

InMemoryUnit* Simulator::unitAt(int slave)
{
    // Returns nullptr for an address that no unit serves.
    if (slave == options_.slave) {
        return &unit_;
    }
    const auto found = moreUnits_.find(slave);
    return found == moreUnits_.end() ? nullptr : found->second.get();
}

FaultCounts Simulator::faultCounts() const { return *faultCounts_; }

std::string Simulator::failure() const
{
    std::lock_guard<std::mutex> lock(failureMutex_);
    return failure_;
}

void Simulator::run()
{
    // Waits `ms` before a reply, or less when stop() is called meanwhile.
    const auto pause = [this](int ms) {
        // Returns true when the full wait passed. A wake byte or a failed poll gives false, which
        // tells the handler the simulator is stopping.
        if (ms <= 0) {
            return true;
        }
        pollfd wake{wakeRead_, POLLIN, 0};
        return ::poll(&wake, 1, ms) == 0;
    };
    // The handler lives on this thread for the whole run and shares faultCounts_ and the units
    // with the Simulator.
    RequestHandler handler(unit_, options_, pause);
    handler.serveAlso(moreUnits_);
    handler.countFaultsIn(faultCounts_);
    const auto step = std::chrono::milliseconds(options_.stepMs);
    auto nextStep = Clock::now() + step;

    try {
        for (;;) {
            std::vector<pollfd> descriptors{{wakeRead_, POLLIN, 0}};
            endpoint_->watch(descriptors);
            // A negative time from the endpoint means it has no deadline. With a scenario, the
            // wait is cut to the next step: 200 ms due against 750 ms to the step gives 200.
            int timeout = endpoint_->msUntilDue();
            if (scenario_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    nextStep - Clock::now());
                const int untilStep = static_cast<int>(std::max<long long>(0, left.count()));
                timeout = timeout < 0 ? untilStep : std::min(timeout, untilStep);
            }
            const int ready = ::poll(descriptors.data(), descriptors.size(), timeout);
            if (ready < 0 && errno != EINTR) {
                throw std::runtime_error(std::string("waiting for requests: ") +
                                         std::strerror(errno));
            }
            // The wake pipe is the first entry, and a stop request takes precedence over any input
            // that arrived with it.
            if (descriptors.front().revents != 0) {
                break;
            }
            // After an interrupted poll the revents are not filled in, so serving is skipped and
            // the loop polls again.
            if (ready >= 0) {
                endpoint_->serve(descriptors, handler);
            }
            if (scenario_ && Clock::now() >= nextStep) {
                scenario_->step(unit_);
                for (auto& entry : moreUnits_) {
                    scenario_->step(*entry.second);
                }
                // After a stall the schedule restarts from now instead of catching up. With 1000
                // ms steps and a step due at 1000 that runs only at 4500, one more step follows at
                // once, then one every 1000 ms.
                nextStep = std::max(nextStep + step, Clock::now());
            }
        }
    } catch (const std::exception& error) {
        // The error is kept for failure() and the thread ends; the caller still has to call stop()
        // to join it.
        std::lock_guard<std::mutex> lock(failureMutex_);
        failure_ = error.what();
    }
    running_ = false;
}
