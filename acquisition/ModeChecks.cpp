// The checks after each poll cycle that depend on the signal-definition mode:
// in mode 1 the host's threshold check and the change report of every [AI]
// signal, in mode 5 the four threshold tables.

#include "device/QuorlaxBase.h"
#include "host/DiagnosticLine.h"
#include "report/MemberCursor.h"

#include <mutex>

namespace {

// The threshold check's ID is the signal ID with its 4th character made '6'
// and its 9th made '1'; shorter IDs have no such form.
constexpr std::size_t kShortestSignalId = 9;

// Writes into `id` so the text's room is reused from entry to entry.
void makeThresholdId(const std::string& signalId, std::string& id)
{
    id.assign(signalId);
    id[3] = '6';
    id[8] = '1';
}

// Numbers and booleans convert to a float; text, arrays and objects do not,
// and null means the document has no value for the key.
bool readsAsFloat(const Json::Value& member) { return member.isNumeric() || member.isBool(); }

}  // namespace

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::RunModeChecks()
{
    if (b_mode_ == 1) {
        GenJsonData();  // takes dataMutex_ itself, so it runs before the lock
        const std::lock_guard<std::mutex> lock(dataMutex_);
        // The table and the document keep their keys in the same order, so
        // one pass over the document finds the members of every entry.
        MemberCursor cursor(jsonData_);
        std::string thresholdId;
        for (const auto& [key, signal] : aiSignalIdMap_) {
            const std::string& signalId = signal.first;
            if (signalId.size() < kShortestSignalId) {
                writeDiagnosticLine("aiSignalIdMap_ signal ID too short, skipped " + key + " : " +
                                    signalId);
                continue;
            }
            makeThresholdId(signalId, thresholdId);
            // The inserting lookup: a key the document lacks stays behind as null.
            Json::Value* found = cursor.find(key);
            const Json::Value& member = found != nullptr ? *found : jsonData_[key];
            if (!readsAsFloat(member)) {
                continue;
            }
            const float value = member.asFloat();
            this->CheckThreshold(thresholdId, signal.second, value, 1);
            CheckAOReport(thresholdId, signalId, member.asFloat());
        }
    } else if (b_mode_ == 5) {
        GenJsonData();
        const std::lock_guard<std::mutex> lock(dataMutex_);
        CheckSignalThresholdMap(upThresholdMap_, true);
        CheckSignalThresholdMap(up2ThresholdMap_, true);
        CheckSignalThresholdMap(lowThresholdMap_, false);
        CheckSignalThresholdMap(low2ThresholdMap_, false);
    }
}

template void QuorlaxBase::RunModeChecks();
