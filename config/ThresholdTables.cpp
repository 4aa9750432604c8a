// The threshold tables of "thresholdSetting" (mode 5), and its listing in
// the log (mode 3). Values are read as text and converted the C way, so a
// limit may be given as a JSON number or as text.

#include "device/QuorlaxBase.h"
#include "host/DiagnosticLine.h"

#include <cstdlib>
#include <sstream>

namespace {

// One limit of an entry: its three members and the alarm-ID suffix.
struct LimitMembers {
    const char* limitKey;
    const char* recoverKey;
    const char* levelKey;
    const char* suffix;
};

constexpr LimitMembers kUp{"UpValue", "UpReconverValue", "UpAlarmLevel", "001"};
constexpr LimitMembers kUp2{"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002"};
constexpr LimitMembers kLow{"LowValue", "LowReconverValue", "LowAlarmLevel", "003"};
constexpr LimitMembers kLow2{"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004"};

// The text of a member that is present and not null, or empty.
std::string presentText(const Json::Value& member)
{
    return member.isNull() ? std::string() : member.asString();
}

}  // namespace

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::AddThresholdEntry(
    const Json::Value& entry, const std::string& signalName, const std::string& signalId,
    const char* limitKey, const char* recoverKey, const char* levelKey, const char* suffix,
    ThresholdMap& table)
{
    const Json::Value& limit = entry[limitKey];
    const Json::Value& recover = entry[recoverKey];
    const Json::Value& level = entry[levelKey];
    if (limit.isNull() || recover.isNull() || level.isNull()) {
        return;
    }
    const std::string limitText = limit.asString();
    if (limitText.empty()) {
        return;
    }
    const std::string recoverText = recover.asString();
    if (recoverText.empty()) {
        return;
    }
    const std::string levelText = level.asString();
    if (levelText.empty()) {
        return;
    }
    table[signalName] = ThresholdTuple(signalId + suffix,
                                       static_cast<float>(std::atof(limitText.c_str())),
                                       static_cast<float>(std::atof(recoverText.c_str())),
                                       false, std::atoi(levelText.c_str()));
}

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::LoadThresholdTables(
    const Json::Value& thresholdSetting)
{
    // Rebuilt from nothing every time: limits no longer configured go, and
    // every alarm starts cleared.
    upThresholdMap_.clear();
    up2ThresholdMap_.clear();
    lowThresholdMap_.clear();
    low2ThresholdMap_.clear();
    if (!thresholdSetting.isObject()) {
        return;
    }
    for (const Json::Value& entry : thresholdSetting) {
        if (!entry.isObject()) {
            continue;
        }
        const std::string signalId = presentText(entry["ID"]);
        if (signalId.empty()) {
            continue;
        }
        const std::string signalName = presentText(entry["SignalName"]);
        if (signalName.empty()) {
            continue;
        }
        const std::pair<const LimitMembers&, ThresholdMap&> limits[] = {
            {kUp, upThresholdMap_},
            {kUp2, up2ThresholdMap_},
            {kLow, lowThresholdMap_},
            {kLow2, low2ThresholdMap_},
        };
        for (const auto& [members, table] : limits) {
            AddThresholdEntry(entry, signalName, signalId, members.limitKey, members.recoverKey,
                              members.levelKey, members.suffix, table);
        }
    }
}

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::ListThresholdSetting(
    const Json::Value& thresholdSetting)
{
    writeDiagnosticLine("here 1");
    if (thresholdSetting.isNull()) {
        return;
    }
    writeDiagnosticLine("here 2");
    const unsigned int dataId = this->DataId();
    for (auto member = thresholdSetting.begin(); member != thresholdSetting.end(); ++member) {
        const std::string name = member.name();
        writeDiagnosticLine("here " + name);
        // Looked up by name, as in an object: an array is refused here.
        const Json::Value& entry = thresholdSetting[name];
        if (!entry.isObject()) {
            continue;
        }
        std::string listed;
        for (const char* key : {"NMAlarmID", "ID", "SignalNumber"}) {
            if (!entry[key].isNull()) {
                listed += entry[key].asString();
            } else {
                writeDiagnosticLine(std::to_string(dataId) + " " + key + " is missing");
            }
            listed += ";";
        }
        std::ostringstream line;  // the value as a stream prints a float
        line << "mobile:" << name << ":" << listed << " level:" << this->signalLevelMap_[name]
             << " value:" << this->signalValueMap_[name];
        writeDiagnosticLine(line.str());
    }
}

template void QuorlaxBase::AddThresholdEntry(const Json::Value&, const std::string&,
                                             const std::string&, const char*, const char*,
                                             const char*, const char*, ThresholdMap&);
template void QuorlaxBase::LoadThresholdTables(const Json::Value&);
template void QuorlaxBase::ListThresholdSetting(const Json::Value&);
