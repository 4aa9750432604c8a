#pragma once
// Commissioning a line: which slave addresses of a serial line or a TCP
// gateway answer, at which baud rate, and whether they answer like our
// unit, that is with a plausible reply to the first read of the unit's
// poll chain (the registers it asks, no exception). Only that read is ever
// sent: a scan never writes.

#include "wire/LineSettings.h"

#include <functional>
#include <string>
#include <vector>

struct BusScanSettings {
    LineKind kind = LineKind::Serial;
    SerialSettings serial;  // its baud rate is the one tried when `bauds` is empty
    TcpSettings tcp;
    int firstSlave = 1;
    int lastSlave = 247;
    std::vector<int> bauds;  // serial: each tried in turn
    int timeoutMs = 0;       // 0: short, from the exchange's time on the wire (scanTimeoutMs)
};

struct BusScanAnswer {
    int baud = 0;  // 0 over TCP
    int slave = 0;
    bool likeOurUnit = false;
    // "registers 1 to 4" or "exception 2 (illegal data address)"
    std::string reply;
};

struct BusScanResult {
    std::string line;  // "RTU /dev/ttyUSB0 8N1" or "TCP 10.0.0.5:502"
    int firstSlave = 1;
    int lastSlave = 247;
    std::vector<int> bauds;       // as tried; empty over TCP
    std::vector<int> timeoutsMs;  // the time-out used at each baud (one over TCP)
    std::size_t tried = 0;        // requests sent
    std::size_t garbled = 0;      // replies that fitted no request (not counted as answers)
    bool stopped = false;         // a stop request ended it early
    std::vector<BusScanAnswer> answers;
};

// The scan's time-out at `baud`: 50 ms and three times what the first
// read and its reply take on the wire (116 ms at 9600 8N1).
int scanTimeoutMs(const SerialSettings& serial, int baud);

// Throws InputError when the serial device cannot be opened or the
// gateway's name does not resolve, RunError when no connection to the
// gateway can be made. `onAnswer` hears of each answer as it comes.
BusScanResult scanBus(const BusScanSettings& settings,
                      const std::function<void(const BusScanAnswer&)>& onAnswer = {});

// For people: a line per answer under a header, and a summary line.
std::string busScanTable(const BusScanResult& result);
// For scripts: one JSON object on one line.
std::string busScanJson(const BusScanResult& result);
