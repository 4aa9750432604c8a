#pragma once
// Diagnostic lines, each written whole in one call, so lines that devices on
// other threads write never cut into one another. They go to standard
// output unless the host points them elsewhere; a host routes or mutes them
// here, never by moving descriptor 1 under the whole process.

#include <string>

void writeDiagnosticLine(std::string line);

// Where every thread's diagnostic lines go from now on: a descriptor the
// caller keeps open, or kDiagnosticLinesDiscarded. Standard output until set.
constexpr int kDiagnosticLinesDiscarded = -1;
void setDiagnosticLineDescriptor(int fd);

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
