#pragma once
// The controller of the reference host: it queues the device's requests
// (QueuedController), prints the call lines with --trace, and keeps what a
// person wants to see after a poll cycle: alarms raised or cleared, change
// reports, and how the cycle ended.

#include "wire/QueuedController.h"

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

struct AlarmChange {
    bool raised = false;
    std::string id;
    std::string name;
    std::string detail;  // the threshold message, when there is one
    // A limit alarm's value (when raised, as the device wrote it) and limit;
    // empty for a unit alarm. (Initialised, so a list of the first members
    // still initialises the rest.)
    std::string value{};
    std::string limit{};
};

// A limit alarm as the device's message tells it ("当前值30高于阈值:28"):
// named for what it means, the signal, "above" or "below", the limit and
// the level ("回风温度 above 28 (level 3)"), and the limit; the signal alone
// and no limit when the message says neither.
struct LimitAlarmText {
    std::string name;
    std::string limit;
};
LimitAlarmText limitAlarmText(const std::string& signal, int level, const std::string& message);

struct ChangeReport {
    std::string signalId;
    std::string name;  // empty when the report came without a threshold check
    float value = 0;
};

class HostController : public QueuedController {
public:
    HostController(std::ostream& out, bool trace) : out_(out), trace_(trace) {}

    bool SendSP(SMDVDevice& device, int kind, const unsigned char* data, unsigned int length,
                bool flag) override;
    bool CheckThreshold(SMDVDevice& device, const std::string& id, const std::string& name,
                        float value, int kind) override;
    bool CheckThresholdBool(SMDVDevice& device, int level, const std::string& first,
                            const std::string& second, const std::string& third,
                            const std::string& fourth, bool state,
                            unsigned short sequence) override;
    bool CheckAOReport(SMDVDevice& device, const std::string& id, float value) override;

    // Counts since the start.
    std::size_t completions() const { return completions_; }
    std::size_t replies() const { return replies_; }
    std::size_t failures() const { return failures_; }
    // Failed requests whose reply came but did not answer the request.
    std::size_t malformedReplies() const { return malformed_; }
    const std::string& lastFailure() const { return lastFailure_; }

    // Limit alarms on analog signals now active ("回风温度 [0161011101]"):
    // they are not in the document's "AlertArray", which holds the unit's own.
    std::vector<std::string> activeLimitAlarms() const;

    // What happened since the last take.
    std::vector<AlarmChange> takeAlarmChanges();
    std::vector<ChangeReport> takeChangeReports();

protected:
    void onCall(SMDVDevice& device, const std::string& line) override;
    // Call lines are made only for --trace.
    bool describesCalls() const override { return trace_; }
    void onAnswer(SMDVDevice& device, const ModbusAnswer& answer) override;

private:
    std::ostream& out_;
    bool trace_;
    std::size_t completions_ = 0;
    std::size_t replies_ = 0;
    std::size_t failures_ = 0;
    std::size_t malformed_ = 0;
    std::string lastFailure_;
    // Last state reported per alarm ID: only changes are announced.
    std::map<std::string, bool> alarmStates_;
    // Active limit alarms by ID, with the name shown.
    std::map<std::string, std::string> activeLimits_;
    // Limit alarms by ID as they were raised, kept for their clearing,
    // which carries no limit to name them by.
    std::map<std::string, LimitAlarmText> limitTexts_;
    std::vector<AlarmChange> alarmChanges_;
    std::vector<ChangeReport> changeReports_;
    // The threshold check that came just before a change report names it.
    std::string lastCheckedName_;
    float lastCheckedValue_ = 0;
};
