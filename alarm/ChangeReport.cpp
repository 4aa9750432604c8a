// Analog change reporting: absolute, percentage and periodic.

#include "device/QuorlaxBase.h"
#include "host/Clock.h"

#include <algorithm>
#include <cstdint>

namespace {

// Whether a value is due for a report under one setting. Values are compared
// in single precision, as the host keeps them.
bool reportDue(const SMDVDevice::BAOSetting& setting, float value)
{
    bool due = false;
    const float last = setting.lastReportValue;
    if (setting.absEnabled) {
        due = value > last + setting.absDelta || value < last - setting.absDelta;
    }
    if (setting.percentEnabled) {
        // Below zero the "upper" product is the smaller one; order the bounds
        // so a negative last value still has a band around it.
        const float raised = last * (setting.percentDelta + 100) / 100;
        const float lowered = last * (100 - setting.percentDelta) / 100;
        const float upperBound = std::max(raised, lowered);
        const float lowerBound = std::min(raised, lowered);
        due = due || value > upperBound || value < lowerBound;
    }
    if (setting.periodEnabled) {
        // Times compared exactly: a float holds today's clock only to 128 s.
        const float periodSeconds = setting.periodMinutes * 60;
        // The clock is read only for a setting that needs it.
        const std::time_t now = hostclock::wallNow();
        due = due || static_cast<double>(now) >
                         static_cast<double>(setting.lastReportTime) + periodSeconds;
    }
    return due;
}

}  // namespace

template <typename Record, typename Protocol, int RecordKind>
bool UniDataDevice<Record, Protocol, RecordKind>::CheckAOReport(const std::string& fallbackId,
                                                               const std::string& signalId,
                                                               float value)
{
    auto entry = this->baoSettings_.find(signalId);
    if (entry == this->baoSettings_.end()) {
        const auto fallback = this->baoSettings_.find(fallbackId);
        if (fallback == this->baoSettings_.end()) {
            return false;
        }
        // Copied once; from now on the signal's own setting evolves alone.
        const SMDVDevice::BAOSetting copy = fallback->second;
        entry = this->baoSettings_.emplace(signalId, copy).first;
    }
    SMDVDevice::BAOSetting& setting = entry->second;
    if (!reportDue(setting, value)) {
        return false;
    }
    setting.lastReportValue = value;
    setting.lastReportTime = static_cast<std::uint32_t>(hostclock::wallNow());
    SMDVDevice::CheckAOReport(signalId, value);
    return true;
}

template bool QuorlaxBase::CheckAOReport(const std::string&, const std::string&, float);
