#pragma once
// The quorlax-sim command line: which line to serve and how the unit behaves.

#include "sim/SerialEndpoint.h"
#include "sim/Simulator.h"

#include <stdexcept>
#include <string>
#include <vector>

struct SimCommand {
    enum class Line { None, Tcp, Rtu, Pty };

    bool help = false;
    bool version = false;
    Line line = Line::None;
    std::string host = "127.0.0.1";
    int port = 0;
    std::string device;
    SerialSettings serial;
    SimulatorOptions options;
};

// A command line that cannot be run; the program shows it and exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws UsageError naming the option and what is wrong with it.
SimCommand parseSimCommand(const std::vector<std::string>& arguments);

const char* simUsage();
