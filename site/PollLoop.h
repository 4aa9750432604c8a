#pragma once
// The host's loop: starts a poll cycle every interval, carries out the
// device's requests one at a time on this thread, and after each completed
// cycle prints what a person (or, with --json, a script) wants to see.

#include "site/ConsoleReport.h"
#include "site/HostController.h"
#include "site/HostOptions.h"
#include "wire/RetryingTransport.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <json/value.h>
#include <string>
#include <vector>

class SPModbus;
class ModbusTransport;

// Told on the polling thread how each cycle ended (a site of one unit
// keeps the unit's snapshot and counts from it), and given the chance to
// run, while the loop waits, what other threads queued for the unit.
class PollObserver {
public:
    enum class End { Completed, Failed, Interrupted };
    virtual ~PollObserver() = default;
    virtual void cycleEnded(End end, std::chrono::steady_clock::time_point started,
                            const std::vector<AlarmChange>& alarmChanges,
                            const std::vector<ChangeReport>& changeReports) = 0;
    virtual void idle() = 0;
};

struct PollSettings {
    double intervalSeconds = 1.0;
    long cycles = 0;  // 0: until stopped
    std::vector<WriteRequest> writes;
    bool json = false;
    int retries = 0;  // see RetryingTransport
};

class PollLoop {
public:
    PollLoop(SPModbus& device, HostController& controller, ModbusTransport& transport,
             ConsoleReport& report, PollSettings settings);

    // Runs until the cycles are done or `stop` becomes non-zero (a signal
    // handler sets it); the request in flight is finished first.
    PollStatistics run(const volatile std::sig_atomic_t& stop);

    void setObserver(PollObserver* observer) { observer_ = observer; }
    // Requests sent again so far.
    std::size_t retries() const { return transport_.retries(); }

private:
    // Sleeps until `until` in short steps, so a stop request is seen
    // quickly and the observer's queued work is not kept waiting.
    void waitUntil(std::chrono::steady_clock::time_point until,
                   const volatile std::sig_atomic_t& stop);
    void tellObserver(PollObserver::End end, std::chrono::steady_clock::time_point started,
                      const std::vector<AlarmChange>& alarmChanges = {},
                      const std::vector<ChangeReport>& changeReports = {});
    bool runCycle(long cycle, const volatile std::sig_atomic_t& stop);
    void runRequests(const volatile std::sig_atomic_t& stop);
    void reportCompletion(long cycle, std::chrono::steady_clock::time_point started);
    // False when the unit did not acknowledge the write.
    bool runWrite(const WriteRequest& request, const volatile std::sig_atomic_t& stop);
    // "read 5 of 14, function 3 start 22 count 6, slave 1: timeout (3 tries)".
    std::string failedRead(std::size_t requestsBefore) const;
    // The document as text (code 801) into documentText_; false when the
    // device gave none.
    bool documentText();
    // The device's document itself (code 803), or null.
    const Json::Value* documentObject();

    SPModbus& device_;
    HostController& controller_;
    PollSettings settings_;
    RetryingTransport transport_;
    ConsoleReport& report_;
    PollObserver* observer_ = nullptr;
    const volatile std::sig_atomic_t* stop_ = nullptr;  // while running
    // Reads of a completed cycle, once one completed (the chain's length).
    std::size_t readsPerCycle_ = 0;
    std::vector<char> documentText_;
    std::size_t documentLength_ = 0;
};
