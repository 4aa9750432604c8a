#include "host/DiagnosticLine.h"

#include <iostream>

namespace {
thread_local bool mutedOnThisThread = false;
}

void writeDiagnosticLine(std::string line)
{
    if (mutedOnThisThread) {
        return;
    }
    line += '\n';
    std::cout << line << std::flush;
}

DiagnosticLinesMuted::DiagnosticLinesMuted() : wasMuted_(mutedOnThisThread)
{
    mutedOnThisThread = true;
}

DiagnosticLinesMuted::~DiagnosticLinesMuted() { mutedOnThisThread = wasMuted_; }
