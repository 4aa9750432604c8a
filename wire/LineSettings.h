#pragma once
// How a line reaches its units: a serial line, a TCP connection, or the
// simulated unit (for demonstrations and benchmarks), which the site starts
// inside the program and reaches over loopback TCP like any other.

#include <string>

struct SerialSettings {
    std::string device;
    int baud = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'
    int dataBits = 8;
    int stopBits = 1;

    bool operator==(const SerialSettings& other) const;
};

struct TcpSettings {
    std::string host;
    int port = 502;

    bool operator==(const TcpSettings& other) const;
};

enum class LineKind { Serial, Tcp, Simulated };
