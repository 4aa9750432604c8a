/*
 * Writes each diagnostic line, with a newline added, in one writeWholeText call to a process-wide
 * descriptor. Nothing is written while the calling thread is muted or while the descriptor is set
 * to discard.
 */
#include "host/DiagnosticLine.h"

#include "host/WholeText.h"

#include <atomic>
#include <unistd.h>

namespace {
thread_local bool mutedOnThisThread = false;
std::atomic<int> lineDescriptor{STDOUT_FILENO};
}  // namespace

void writeDiagnosticLine(std::string line)
{
    const int fd = lineDescriptor.load(std::memory_order_relaxed);
    if (mutedOnThisThread || fd == kDiagnosticLinesDiscarded) {
        return;
    }
    line += '\n';
    writeWholeText(fd, line.data(), line.size());
}

void setDiagnosticLineDescriptor(int fd) { lineDescriptor.store(fd, std::memory_order_relaxed); }

DiagnosticLinesMuted::DiagnosticLinesMuted() : wasMuted_(mutedOnThisThread)
{
    mutedOnThisThread = true;
}

DiagnosticLinesMuted::~DiagnosticLinesMuted() { mutedOnThisThread = wasMuted_; }
