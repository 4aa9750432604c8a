#pragma once
// Diagnostic lines on standard output, each written whole in one call and
// flushed, so lines that devices on other threads write never cut into one
// another.

#include <string>

void writeDiagnosticLine(std::string line);

// While one lives, diagnostic lines written on the constructing thread are
// dropped: for devices the host runs for itself (decoding stored records for
// a reader), whose lines would tell the user nothing about the units.
class DiagnosticLinesMuted {
public:
    DiagnosticLinesMuted();
    ~DiagnosticLinesMuted();
    DiagnosticLinesMuted(const DiagnosticLinesMuted&) = delete;
    DiagnosticLinesMuted& operator=(const DiagnosticLinesMuted&) = delete;

private:
    bool wasMuted_;
};
