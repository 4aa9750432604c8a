#pragma once
// What the host prints for people: the unit's signals after each completed
// poll cycle, alarms raised and cleared, change reports, write results and
// the statistics at the end.

#include "HostController.h"
#include "HostOptions.h"

#include <chrono>
#include <cstddef>
#include <json/value.h>
#include <ostream>
#include <string>
#include <vector>

struct PollStatistics {
    long cycles = 0;
    long completed = 0;
    long failed = 0;
    std::size_t replies = 0;
    std::size_t failures = 0;
    std::size_t malformed = 0;  // of the failures: replies that did not answer the request
    std::chrono::steady_clock::duration elapsed{};
    bool interrupted = false;
};

// Texts as wide as they show on a terminal: CJK characters take two columns.
std::size_t displayWidth(const std::string& utf8);

class ConsoleReport {
public:
    explicit ConsoleReport(std::ostream& out) : out_(out) {}

    void started(const std::string& what);
    // The document of code 801: its numbers and states in columns, and
    // the alarms that are active.
    void signals(long cycle, const Json::Value& document);
    void documentLine(const std::string& text);
    void alarmChanges(const std::vector<AlarmChange>& changes);
    void changeReports(const std::vector<ChangeReport>& reports);
    void cycleFailed(long cycle, const std::string& reason);
    void writeResult(const WriteRequest& request, int result);
    void statistics(const PollStatistics& statistics);

private:
    void printColumns(const std::vector<std::string>& cells);

    std::ostream& out_;
};
