#pragma once
// Counts of the requests a unit put on its line and how they ended.

#include "wire/ModbusTransport.h"

#include <cstddef>

struct RequestCounts {
    std::size_t requests = 0;  // as sent: each retry counts
    std::size_t retries = 0;   // of the requests, those sent again
    std::size_t replies = 0;
    std::size_t timeouts = 0;
    std::size_t exceptions = 0;
    std::size_t malformed = 0;    // CRC, length, wrong function or slave
    std::size_t linkErrors = 0;   // not connected, connection lost, I/O error

    // Counts a failed request under its kind.
    void countFailure(FailureKind kind);

    RequestCounts& operator+=(const RequestCounts& other);
};
