#include "site/OutputStreams.h"

#include "host/DiagnosticLine.h"
#include "host/WholeText.h"
#include "wire/HostError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <unordered_map>
#include <unistd.h>

namespace {

// An output buffer on a file descriptor of its own, shared by the
// program's threads. Each thread's text is kept apart until that thread
// flushes or ends a piece of text with a newline, and is then written
// whole: no thread's line is ever cut into by another's, and a block
// handed over in one piece (see WholeText) stays together.
class DescriptorBuffer : public std::streambuf {
public:
    // No put area: every character comes to overflow() or xsputn().
    explicit DescriptorBuffer(int fd) : fd_(fd) {}
    ~DescriptorBuffer() override
    {
        for (const auto& [thread, text] : pending_) {
            writeWholeText(fd_, text.data(), text.size());
        }
        close(fd_);
    }

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char character = traits_type::to_char_type(c);
            append(&character, 1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        append(text, static_cast<std::size_t>(count));
        return count;
    }

    int sync() override
    {
        std::string text;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto found = pending_.find(std::this_thread::get_id());
            if (found == pending_.end()) {
                return 0;
            }
            text.swap(found->second);
            pending_.erase(found);
        }
        writeWholeText(fd_, text.data(), text.size());
        return 0;
    }

private:
    void append(const char* text, std::size_t count)
    {
        std::string* pending = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            pending = &pending_[std::this_thread::get_id()];
        }
        // Only the calling thread touches its text; the map is shared.
        pending->append(text, count);
        if (!pending->empty() && pending->back() == '\n') {
            sync();
        }
    }

    int fd_;
    std::mutex mutex_;
    std::unordered_map<std::thread::id, std::string> pending_;
};

int duplicate(int fd)
{
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        throw RunError(std::string("cannot copy standard ") +
                       (fd == STDOUT_FILENO ? "output: " : "error: ") + std::strerror(errno));
    }
    return copy;
}

}  // namespace

DeviceLines deviceLinesFor(const StreamChoice& choice)
{
    if (choice.trace) {
        return DeviceLines::Output;
    }
    switch (choice.verbosity) {
    case Verbosity::Quiet: return DeviceLines::Discarded;
    case Verbosity::Verbose: return choice.json ? DeviceLines::Errors : DeviceLines::Output;
    case Verbosity::Normal: break;
    }
    return choice.events ? DeviceLines::Discarded : DeviceLines::Errors;
}

struct OutputStreams::Owned {
    Owned(int outputFd, int errorFd)
        : outputBuffer(outputFd), output(&outputBuffer), errorBuffer(errorFd), error(&errorBuffer)
    {
    }
    DescriptorBuffer outputBuffer;
    std::ostream output;
    DescriptorBuffer errorBuffer;
    std::ostream error;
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
    streams->owned_ =
        std::make_unique<Owned>(duplicate(STDOUT_FILENO), duplicate(STDERR_FILENO));
    switch (deviceLinesFor(choice)) {
    case DeviceLines::Output: setDiagnosticLineDescriptor(STDOUT_FILENO); break;
    case DeviceLines::Errors: setDiagnosticLineDescriptor(STDERR_FILENO); break;
    case DeviceLines::Discarded: setDiagnosticLineDescriptor(kDiagnosticLinesDiscarded); break;
    }
    const bool quiet = choice.verbosity == Verbosity::Quiet;
    std::ostream& people = choice.json ? streams->owned_->error : streams->owned_->output;
    streams->output_ = &streams->owned_->output;
    streams->events_ = choice.json && quiet ? &streams->owned_->nowhere
                       : choice.json        ? &streams->owned_->error
                                            : &streams->owned_->output;
    streams->notes_ = quiet ? &streams->owned_->nowhere : &people;
    // A trace is the whole record of the run, failures included, in order.
    streams->errors_ = choice.trace ? &streams->owned_->output : &streams->owned_->error;
    return streams;
}
