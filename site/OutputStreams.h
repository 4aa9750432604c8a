#pragma once
// Where each kind of line goes. Standard output carries only the chosen
// output (the table, or with --json one document per line); everything
// else goes to standard error. The device's diagnostic lines are pointed
// where they belong (host/DiagnosticLine.h); the chosen output is written
// to a copy of standard output.
//
// The streams are shared by the program's threads: each thread's text is
// kept apart until it flushes or ends a piece with a newline, and is then
// written whole. Writers on several threads use WholeText
// (host/WholeText.h), which leaves a stream's format state alone.

#include <memory>
#include <ostream>

enum class Verbosity { Quiet, Normal, Verbose };

struct StreamChoice {
    bool json = false;
    bool trace = false;  // the whole record, device lines included, on standard output
    Verbosity verbosity = Verbosity::Normal;
    // A journal (--events): the device's own lines only when verbose.
    bool events = false;
};

// Where the device's own lines go for a choice.
enum class DeviceLines { Output, Errors, Discarded };
DeviceLines deviceLinesFor(const StreamChoice& choice);

class OutputStreams {
public:
    // Also points the device's diagnostic lines where the choice wants them.
    static std::unique_ptr<OutputStreams> redirect(const StreamChoice& choice);
    // All four kinds on one stream, for a caller that sorts nothing.
    explicit OutputStreams(std::ostream& all);
    ~OutputStreams();

    // The chosen output: the table, or the documents.
    std::ostream& output() { return *output_; }
    // What happened, for people: alarms raised and cleared, change reports,
    // write results. Part of the table; beside the documents, on standard
    // error (nowhere when quiet).
    std::ostream& events() { return *events_; }
    // About the run: where it polls, the statistics. Nowhere when quiet.
    std::ostream& notes() { return *notes_; }
    // Failures: standard error (with --trace, in the record on standard output).
    std::ostream& errors() { return *errors_; }

private:
    OutputStreams() = default;

    struct Owned;
    std::unique_ptr<Owned> owned_;
    std::ostream* output_ = nullptr;
    std::ostream* events_ = nullptr;
    std::ostream* notes_ = nullptr;
    std::ostream* errors_ = nullptr;
};
