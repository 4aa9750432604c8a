#pragma once
// Errors that end a run, each with its cause: what the user gave is wrong
// (options, configuration, plug-in, serial device), or something failed
// while running. A program decides its exit status from the cause.

#include <stdexcept>
#include <string>

enum class ErrorCause { BadInput, RunFailure };

class HostError : public std::runtime_error {
public:
    HostError(ErrorCause cause, const std::string& message)
        : std::runtime_error(message), cause_(cause)
    {
    }
    ErrorCause cause() const { return cause_; }

private:
    ErrorCause cause_;
};

// A wrong or missing command-line option.
class UsageError : public HostError {
public:
    explicit UsageError(const std::string& message) : HostError(ErrorCause::BadInput, message) {}
};

// A file or setting the user gave that cannot be used.
class InputError : public HostError {
public:
    explicit InputError(const std::string& message) : HostError(ErrorCause::BadInput, message) {}
};

// A failure while running (a unit that cannot be reached, ...).
class RunError : public HostError {
public:
    explicit RunError(const std::string& message) : HostError(ErrorCause::RunFailure, message) {}
};
