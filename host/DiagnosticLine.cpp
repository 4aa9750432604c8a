#include "host/DiagnosticLine.h"

#include "host/WholeText.h"

#include <unistd.h>

namespace {
thread_local bool mutedOnThisThread = false;
}

void writeDiagnosticLine(std::string line)
{
    if (mutedOnThisThread) {
        return;
    }
    line += '\n';
    writeWholeText(STDOUT_FILENO, line.data(), line.size());
}

DiagnosticLinesMuted::DiagnosticLinesMuted() : wasMuted_(mutedOnThisThread)
{
    mutedOnThisThread = true;
}

DiagnosticLinesMuted::~DiagnosticLinesMuted() { mutedOnThisThread = wasMuted_; }
