#pragma once
// A request that timed out or got a malformed reply is sent again, up to a
// number of retries, before its failure is handed on; an exception reply
// is the unit's answer and is never retried. Wraps any ModbusTransport, so
// a line of a site and the reference host share the policy. It also keeps
// the last failure in full (function, registers, slave, cause, tries), for
// messages that name the request.

#include "wire/ModbusTransport.h"

#include <cstddef>
#include <functional>
#include <string>

// Comparable drivers send a request up to three times.
constexpr int kDefaultRetries = 2;
// More would only hide a dead line behind its own time-outs.
constexpr int kMostRetries = 100;

// Timed out or malformed: sending again may help.
bool worthRetrying(FailureKind kind);

// "exception 2, illegal data address"; other failures in their own words.
std::string namedFailure(const ModbusAnswer& answer);

struct FailedRequest {
    int function = 0;  // 3, 6 or 16
    int start = 0;
    int count = 0;
    int slave = 0;
    FailureKind kind = FailureKind::None;
    std::string reason;  // as the transport gave it, exceptions named
    int tries = 0;

    // "function 3 start 22 count 6, slave 1: timeout (3 tries)".
    std::string describe() const;
};

class RetryingTransport : public ModbusTransport {
public:
    // `stopped`: when it says so, a failure is handed on without retrying.
    RetryingTransport(ModbusTransport& inner, int retries,
                      std::function<bool()> stopped = [] { return false; });

    ModbusAnswer readRegisters(int slave, int start, int count) override;
    ModbusAnswer writeRegister(int slave, int address, int value) override;
    ModbusAnswer writeRegisters(int slave, int start,
                                const std::vector<unsigned short>& values) override;

    // Requests sent again since the start.
    std::size_t retries() const { return retried_; }
    // Requests asked for (each counted once, however often sent).
    std::size_t requests() const { return requests_; }
    const FailedRequest& lastFailure() const { return lastFailure_; }

private:
    ModbusAnswer withRetries(const FailedRequest& what,
                             const std::function<ModbusAnswer()>& send);

    ModbusTransport& inner_;
    int retryLimit_;
    std::function<bool()> stopped_;
    std::size_t retried_ = 0;
    std::size_t requests_ = 0;
    FailedRequest lastFailure_;
};
