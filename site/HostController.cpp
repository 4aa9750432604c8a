/*
 * Extends QueuedController by recording what each device callback reports before or after passing
 * it on: answer counts and the last failure, completed poll cycles, alarm transitions and change
 * reports. CheckThreshold remembers the name and value it last saw, so a CheckAOReport that comes
 * right after can name its report. CheckThresholdBool keeps the last state per alarm ID, so only
 * changes become AlarmChange entries, and it keeps a limit alarm's text from its raising to its
 * clearing. The take methods hand over and empty what has queued up since the last take.
 */
#include "site/HostController.h"

#include "host/SMDVDevice.h"
#include "host/WholeText.h"

#include <cstring>
#include <utility>

void HostController::onAnswer(SMDVDevice& device, const ModbusAnswer& answer)
{
    QueuedController::onAnswer(device, answer);
    if (answer.ok) {
        ++replies_;
        return;
    }
    ++failures_;
    // Counted only among failed answers, so malformed replies never exceed failures.
    malformed_ += answer.failure == FailureKind::MalformedReply ? 1 : 0;
    lastFailure_ = answer.error;
}

void HostController::onCall(SMDVDevice& device, const std::string& line)
{
    // Written whole line by line: the device's own lines go to the same
    // place through another descriptor, other lines' threads write here too,
    // and the trace keeps them in order.
    WholeText(out_) << "trace " << device.DataId() << " " << line << "\n";
}

bool HostController::SendSP(SMDVDevice& device, int kind, const unsigned char* data,
                            unsigned int length, bool flag)
{
    // The device hands over its record once per completed poll cycle.
    ++completions_;
    return QueuedController::SendSP(device, kind, data, length, flag);
}

bool HostController::CheckThreshold(SMDVDevice& device, const std::string& id,
                                    const std::string& name, float value, int kind)
{
    lastCheckedName_ = name;
    lastCheckedValue_ = value;
    return QueuedController::CheckThreshold(device, id, name, value, kind);
}

bool HostController::CheckThresholdBool(SMDVDevice& device, int level, const std::string& first,
                                        const std::string& second, const std::string& third,
                                        const std::string& fourth, bool state,
                                        unsigned short sequence)
{
    const bool result = QueuedController::CheckThresholdBool(device, level, first, second, third,
                                                             fourth, state, sequence);
    // A unit alarm comes as (ID, ID, name, name); a limit on an analog signal
    // as (signal name, alarm ID, value, message). The second is the ID in both.
    const std::string& id = second;
    auto known = alarmStates_.find(id);
    // An ID not seen before counts as cleared: its first report of true is announced, and a first
    // report of false is not.
    const bool before = known != alarmStates_.end() && known->second;
    alarmStates_[id] = state;
    // Tells the two argument shapes apart: only a unit alarm repeats its ID in the first two
    // places.
    const bool unitAlarm = first == second;
    std::string name = unitAlarm ? third : first;
    std::string limit;
    if (!unitAlarm) {
        // The text is built only when the alarm is raised and is kept for its clearing, which
        // carries no limit; a second raise without a clear in between keeps the first text.
        if (state && !before) {
            limitTexts_[id] = limitAlarmText(first, level, fourth);
        }
        const auto named = limitTexts_.find(id);
        if (named != limitTexts_.end()) {
            name = named->second.name;
            limit = named->second.limit;
        }
        // Filled after the name is looked up, so an active limit shows as "signal above 28 (level
        // 3) [ID]" rather than the bare signal name.
        if (state) {
            activeLimits_[id] = name + " [" + id + "]";
        } else {
            activeLimits_.erase(id);
        }
    }
    // Repeats of the same state change nothing here, though the base controller still saw them.
    if (state != before) {
        AlarmChange change;
        change.raised = state;
        change.id = id;
        change.name = name;
        if (!unitAlarm) {
            change.value = third;
            change.limit = limit;
        }
        if (!unitAlarm) {
            // Without a message, the detail falls back to the value, for example "value 30".
            change.detail = fourth.empty() ? "value " + third : fourth;
        }
        alarmChanges_.push_back(change);
    }
    return result;
}

LimitAlarmText limitAlarmText(const std::string& signal, int level, const std::string& message)
{
    // The device's words for a value above and below its limit.
    static const std::pair<const char*, const char*> kDirections[] = {{"高于阈值:", "above"},
                                                                     {"低于阈值:", "below"}};
    // Tried in order, and the first marker found wins: for signal S, level 3 and a message holding
    // the above marker followed by "28", the result is "S above 28 (level 3)" with limit "28".
    for (const auto& [marker, direction] : kDirections) {
        const auto at = message.find(marker);
        if (at != std::string::npos) {
            // The limit is everything after the marker, to the end of the message.
            const std::string limit = message.substr(at + std::strlen(marker));
            return {signal + " " + direction + " " + limit + " (level " + std::to_string(level) +
                        ")",
                    limit};
        }
    }
    return {signal, ""};
}

bool HostController::CheckAOReport(SMDVDevice& device, const std::string& id, float value)
{
    ChangeReport report;
    report.signalId = id;
    report.value = value;
    // The name is used only when the value is exactly the last checked one, and it is cleared
    // after each report, so it names at most one report.
    if (!lastCheckedName_.empty() && lastCheckedValue_ == value) {
        report.name = lastCheckedName_;
    }
    lastCheckedName_.clear();
    changeReports_.push_back(report);
    return QueuedController::CheckAOReport(device, id, value);
}

std::vector<std::string> HostController::activeLimitAlarms() const
{
    std::vector<std::string> names;
    for (const auto& entry : activeLimits_) {
        names.push_back(entry.second);
    }
    return names;
}

std::vector<AlarmChange> HostController::takeAlarmChanges()
{
    std::vector<AlarmChange> taken;
    // Swapping leaves the member empty, so each change is handed out once.
    taken.swap(alarmChanges_);
    return taken;
}

std::vector<ChangeReport> HostController::takeChangeReports()
{
    std::vector<ChangeReport> taken;
    taken.swap(changeReports_);
    return taken;
}
