/*
 * Builds the four streams the host writes to: output, events, notes and errors. redirect first
 * copies standard output to a private descriptor that carries the host's own output. It then
 * points the real standard output, which the device code writes to, at standard error or at
 * /dev/null, as deviceLinesFor decides from the trace, verbosity and JSON choices. Events and
 * notes go to that private output, to standard error or nowhere; errors go to standard error, or
 * into the output when tracing.
 */
#include "OutputStreams.h"

#include "HostError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <streambuf>
#include <unistd.h>

namespace {

// An output buffer on a file descriptor of its own, written out at each
// flush (every line of the host ends with one).
class DescriptorBuffer : public std::streambuf {
public:
    // The buffer has a fixed size of 4096 bytes; overflow empties it when it is full.
    explicit DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
    ~DescriptorBuffer() override
    {
        // Writes out whatever is still buffered before closing the descriptor, which this buffer
        // owns.
        sync();
        close(fd_);
    }

protected:
    int_type overflow(int_type c) override
    {
        // The buffer is full: it is written out first, then the new character becomes its first
        // byte.
        if (sync() != 0) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override
    {
        const char* next = pbase();
        while (next < pptr()) {
            const ssize_t written = write(fd_, next, static_cast<std::size_t>(pptr() - next));
            // A write interrupted by a signal is retried.
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                // A reader that went away (a closed pipe): drop the rest.
                break;
            }
            next += written;
        }
        // Always returns 0 and resets the buffer, so a failed write loses the text but never puts
        // the stream into a failed state.
        setp(buffer_, buffer_ + sizeof buffer_);
        return 0;
    }

private:
    int fd_;
    char buffer_[4096];
};

int duplicate(int fd)
{
    // A copy numbered 3 or higher is never standard input, output or error, so the later dup2 onto
    // standard output leaves it alone. Close-on-exec keeps it out of child programs.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        throw RunError(std::string("cannot copy standard output: ") + std::strerror(errno));
    }
    return copy;
}

void pointStandardOutputAt(int fd)
{
    // Both the C++ and the C buffers are emptied first, so text already written still reaches the
    // old target.
    std::cout.flush();
    std::fflush(stdout);
    if (dup2(fd, STDOUT_FILENO) < 0) {
        throw RunError(std::string("cannot redirect the device's output: ") +
                       std::strerror(errno));
    }
}

}  // namespace

DeviceLines deviceLinesFor(const StreamChoice& choice)
{
    if (choice.trace) {
        return DeviceLines::Output;
    }
    switch (choice.verbosity) {
    case Verbosity::Quiet: return DeviceLines::Discarded;
    // With JSON the standard output must hold only JSON, so the device's lines go to standard
    // error.
    case Verbosity::Verbose: return choice.json ? DeviceLines::Errors : DeviceLines::Output;
    case Verbosity::Normal: break;
    }
    return DeviceLines::Errors;
}

struct OutputStreams::Owned {
    // outputBuffer is declared before output, so it exists when the stream is built on it.
    explicit Owned(int outputFd) : outputBuffer(outputFd), output(&outputBuffer) {}
    DescriptorBuffer outputBuffer;
    std::ostream output;
    // A stream with no buffer marks itself bad on its first write and drops everything.
    std::ostream nowhere{nullptr};
};

OutputStreams::OutputStreams(std::ostream& all)
    : output_(&all), events_(&all), notes_(&all), errors_(&all)
{
}

OutputStreams::~OutputStreams() = default;

std::unique_ptr<OutputStreams> OutputStreams::redirect(const StreamChoice& choice)
{
    std::unique_ptr<OutputStreams> streams(new OutputStreams());
    // The copy is taken before standard output is redirected, so it still reaches the original
    // target.
    streams->owned_ = std::make_unique<Owned>(duplicate(STDOUT_FILENO));
    switch (deviceLinesFor(choice)) {
    case DeviceLines::Output: break;
    case DeviceLines::Errors: pointStandardOutputAt(STDERR_FILENO); break;
    case DeviceLines::Discarded: {
        const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (nowhere < 0) {
            throw RunError(std::string("cannot open /dev/null: ") + std::strerror(errno));
        }
        pointStandardOutputAt(nowhere);
        // dup2 made standard output its own copy, so this descriptor is no longer needed.
        close(nowhere);
        break;
    }
    }
    const bool quiet = choice.verbosity == Verbosity::Quiet;
    std::ostream& people = choice.json ? std::cerr : streams->owned_->output;
    streams->output_ = &streams->owned_->output;
    // Events: nowhere when JSON and quiet, standard error when JSON, otherwise the private output.
    streams->events_ = choice.json && quiet ? &streams->owned_->nowhere
                       : choice.json        ? &std::cerr
                                            : &streams->owned_->output;
    streams->notes_ = quiet ? &streams->owned_->nowhere : &people;
    // A trace is the whole record of the run, failures included, in order.
    streams->errors_ = choice.trace ? &streams->owned_->output : &std::cerr;
    return streams;
}
