#pragma once
// A unit that speaks real Modbus: a slave on its own thread, answering from
// the in-memory unit over TCP or a serial line (a real port or a
// pseudo-terminal), with faults that can be switched on for tests.

#include "sim/ConnectionLimits.h"
#include "sim/LineEmulation.h"
#include "wire/InMemoryUnit.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <map>
#include <vector>
#include "sim/FaultInjection.h"

struct SimulatorOptions {
    int slave = 1;
    std::string scenario = "demo";     // "demo" or "static"
    std::string registersFile;         // JSON: register number or record field name -> value
    int dropEvery = 0;                 // 0 = never; N = no reply to every Nth request
    int delayMs = 0;                   // wait before every reply
    int exceptionAt = 0;               // 0 = none; a request covering this register gets exception 2
    double dropRate = 0;               // share of requests left unanswered, at random
    double delayRate = 1;              // share of replies delayed by delayMs
    int delaySlave = 0;                // 0: every unit's replies wait; N: only those of N
    double corruptRate = 0;            // share of replies sent damaged
    unsigned int faultSeed = 1;        // start of the random faults' generator
    bool badEcho = false;              // writes are stored but echoed wrongly
    unsigned int randomStart = 1;      // start value of the demo's random generator
    int stepMs = 1000;                 // the demo moves the unit this often
    // Further units on the same line (a multi-drop line), each with its own
    // registers; `slave` is the first. A registers file per address takes
    // the place of `registersFile` for that unit.
    std::vector<int> moreSlaves;
    std::map<int, std::string> slaveRegistersFiles;
    ConnectionLimits connectionLimits; // over TCP
    LineEmulation lineEmulation;       // on a serial line: the wire's own speed
};

class Endpoint;
class DemoScenario;

class Simulator {
public:
    // Loads the registers file (throws std::runtime_error with file name and reason on error).
    explicit Simulator(SimulatorOptions options);
    ~Simulator();  // stops and joins

    // Each start binds or opens its line and then serves it until stop();
    // they throw std::runtime_error when that fails, and std::logic_error
    // when the simulator already serves.
    void startTcp(const std::string& host, int port);  // port 0 = pick a free port
    void startRtu(const std::string& device, int baud, char parity, int dataBits, int stopBits);
    // Opens a pseudo-terminal, serves RTU on it and returns the path a
    // Modbus master opens (e.g. /dev/pts/3).
    std::string openPty();

    int port() const;  // the bound TCP port, 0 when not serving TCP
    void stop();
    InMemoryUnit& unit() { return unit_; }
    // The unit at a slave address, null for an address nobody serves.
    InMemoryUnit* unitAt(int slave);
    // Faults put on the wire (for a test's or a person's comparison); read
    // it once the simulator has stopped.
    FaultCounts faultCounts() const;
    // Characters an emulated line has carried, both ways (LineEmulation.h).
    std::uint64_t wireCharacters() const { return wireCharacters_; }
    const SimulatorOptions& options() const { return options_; }

    bool running() const { return running_; }
    // Why the serving thread ended on its own, empty while all is well.
    std::string failure() const;

private:
    void serve(std::unique_ptr<Endpoint> endpoint);
    // Paces an emulated line's replies; false once stop() is called.
    bool waitUntil(std::chrono::steady_clock::time_point until) const;
    void run();

    SimulatorOptions options_;
    InMemoryUnit unit_;
    std::map<int, std::unique_ptr<InMemoryUnit>> moreUnits_;
    std::shared_ptr<FaultCounts> faultCounts_;
    std::unique_ptr<DemoScenario> scenario_;
    std::unique_ptr<Endpoint> endpoint_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> wireCharacters_{0};
    mutable std::mutex failureMutex_;
    std::string failure_;
};
