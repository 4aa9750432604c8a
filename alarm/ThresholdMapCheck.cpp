// Upper and lower limits with hysteresis, checked against the document.

#include "alarm/NumberText.h"
#include "device/QuorlaxBase.h"

namespace {

// One step of an entry's two-state machine. An alarm activates at its limit
// and clears at its recover value, both included; a comparison with NaN is
// false, so a NaN limit never activates and a NaN recover value never clears.
bool nextActive(bool active, bool upper, float value, float limit, float recover)
{
    if (!active) {
        return upper ? limit <= value : limit >= value;
    }
    return upper ? !(recover >= value) : !(recover <= value);
}

}  // namespace

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::CheckSignalThresholdMap(ThresholdMap& thresholds,
                                                                          bool upper)
{
    // Read without inserting: a missing member reads as null, not a number.
    const Json::Value& document = jsonData_;
    if (!numberTexts_ && !thresholds.empty()) {
        numberTexts_ = std::make_unique<alarmtext::NumberTextCache>();
    }
    for (auto& [signalName, threshold] : thresholds) {
        const Json::Value& member = document[signalName];
        if (!member.isNumeric()) {
            continue;
        }
        const float value = member.asFloat();
        const std::string& alarmId = std::get<0>(threshold);
        const float limit = std::get<1>(threshold);
        const float recover = std::get<2>(threshold);
        bool& active = std::get<3>(threshold);
        const int level = std::get<4>(threshold);

        active = nextActive(active, upper, value, limit, recover);

        // A copy: the cache may reuse its room for the limit's text.
        const std::string valueText = numberTexts_->text(value);
        std::string message;
        if (active) {
            message = "当前值" + valueText + (upper ? "高于阈值:" : "低于阈值:") +
                      numberTexts_->text(limit);
        }
        this->CheckThresholdBool(level, signalName, alarmId, valueText, message, active, 1);
    }
}

template void QuorlaxBase::CheckSignalThresholdMap(ThresholdMap&, bool);
