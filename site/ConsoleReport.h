#pragma once
// What the host prints: the unit's signals after each completed poll cycle
// (or the document, for scripts), alarms raised and cleared, change
// reports, write results and the statistics at the end, each on the stream
// its kind belongs to (see OutputStreams).

#include "site/HostController.h"
#include "site/HostOptions.h"
#include "site/OutputStreams.h"
#include "wire/RetryingTransport.h"

#include <chrono>
#include <cstddef>
#include <json/value.h>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

struct PollStatistics {
    long cycles = 0;
    long completed = 0;
    long failed = 0;
    std::size_t replies = 0;
    std::size_t failures = 0;
    std::size_t malformed = 0;
    std::size_t retries = 0;     // requests sent again after a time-out or malformed reply
    long writesFailed = 0;       // not acknowledged, or skipped  // of the failures: replies that did not answer the request
    std::chrono::steady_clock::duration elapsed{};
    std::chrono::system_clock::time_point startedAt{};
    std::chrono::system_clock::time_point endedAt{};
    bool interrupted = false;
};

// "1 cycle", "2 cycles": a count with its noun, plural when not one.
std::string countOf(std::size_t count, const char* noun);

// Texts as wide as they show on a terminal: CJK characters take two columns.
std::size_t displayWidth(const std::string& utf8);

class ConsoleReport {
public:
    explicit ConsoleReport(OutputStreams& streams) : streams_(streams) {}
    // Everything on one stream.
    explicit ConsoleReport(std::ostream& all)
        : owned_(std::make_unique<OutputStreams>(all)), streams_(*owned_)
    {
    }

    void started(const std::string& what);
    // The document of code 801: its numbers and states in columns, and
    // the alarms that are active.
    // `limitAlarms`: active limit alarms, shown with the unit's own.
    void signals(long cycle, const Json::Value& document,
                 const std::vector<std::string>& limitAlarms = {});
    // The same for a record restored from the history, under the time it
    // was stored with ("stored values of <time>").
    void storedValues(std::chrono::system_clock::time_point storedAt, const Json::Value& document);
    void documentLine(std::string_view text);
    // A cycle's lines are written out together, once it is reported.
    void endOfCycle();
    void alarmChanges(const std::vector<AlarmChange>& changes);
    void changeReports(const std::vector<ChangeReport>& reports);
    void cycleFailed(long cycle, const std::string& reason);
    // `failure`: the request that failed on the wire, if one did.
    void writeResult(const WriteRequest& request, int result,
                     const FailedRequest* failure = nullptr);
    void writeSkipped(const WriteRequest& request);
    void statistics(const PollStatistics& statistics);

private:
    void printColumns(const std::vector<std::string>& cells);
    void printDocument(const Json::Value& document, const std::vector<std::string>& limitAlarms);

    std::unique_ptr<OutputStreams> owned_;
    OutputStreams& streams_;
};
