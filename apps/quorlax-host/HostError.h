#pragma once
// Errors that end the host program, each with the exit status it ends with:
// 2 when what the user gave is wrong (options, configuration, plug-in,
// serial device), 1 when something fails while running.

#include <stdexcept>
#include <string>

enum ExitStatus { kExitOk = 0, kExitRunFailure = 1, kExitBadInput = 2 };

class HostError : public std::runtime_error {
public:
    HostError(ExitStatus status, const std::string& message)
        : std::runtime_error(message), status_(status)
    {
    }
    ExitStatus status() const { return status_; }

private:
    ExitStatus status_;
};

// A wrong or missing command-line option.
class UsageError : public HostError {
public:
    explicit UsageError(const std::string& message) : HostError(kExitBadInput, message) {}
};

// A file or setting the user gave that cannot be used.
class InputError : public HostError {
public:
    explicit InputError(const std::string& message) : HostError(kExitBadInput, message) {}
};

// A failure while running (a unit that cannot be reached, ...).
class RunError : public HostError {
public:
    explicit RunError(const std::string& message) : HostError(kExitRunFailure, message) {}
};
