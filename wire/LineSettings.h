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

// The pauses a line keeps around its requests.
struct LineTiming {
    // How long a request waits for its whole reply.
    int timeoutMs = 500;
    // After a reply, the line stays quiet this long before its next
    // request, counted from the reply's last byte: slow units need time to
    // release the bus and ready themselves for the next frame.
    int guardMs = 0;
    // After a TCP connection is made (or made again), the wait before its
    // first request: many gateways drop what comes at once.
    int connectDelayMs = 0;

    bool operator==(const LineTiming& other) const;
};

// The default guard time of a serial line: the 3.5 characters of silence
// that end a frame at its speed (1.75 ms above 19200 baud), in whole
// milliseconds rounded up.
int defaultGuardMs(const SerialSettings& serial);
// The default wait after a TCP gateway connection is made.
constexpr int kDefaultConnectDelayMs = 100;
