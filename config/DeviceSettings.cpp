// InitSetting: the device's configuration step. Takes the signal-definition
// mode from "appSetting"/"b_mode", loads the tables of that mode and last
// hands the object to the host's own settings step. Nothing here catches:
// a configuration error must reach the host that called InitSetting.

#include "config/SignalDefinition.h"
#include "device/QuorlaxBase.h"
#include "host/DiagnosticLine.h"

#include <cstring>

template <typename Record, typename Protocol, int RecordKind>
bool UniDataDevice<Record, Protocol, RecordKind>::InitSetting(const Json::Value& setting)
{
    const std::uint32_t dataId = this->DataId();
    std::memcpy(&data_, &dataId, sizeof dataId);

    if (const std::optional<int> chosen = signaldefinition::chosenMode(setting)) {
        b_mode_ = *chosen;
        std::uint32_t recordId = 0;
        std::memcpy(&recordId, &data_, sizeof recordId);
        writeDiagnosticLine("InitSetting " + std::to_string(recordId) +
                            " b_mode_:" + std::to_string(b_mode_));
    }

    if (b_mode_ == 1) {
        const std::string path =
            signaldefinition::findDefinitionFile(this->DataId(), this->DeviceType());
        if (path.empty()) {
            writeDiagnosticLine("data_id:" + std::to_string(this->DataId()) +
                                " model:" + this->DeviceType() + " b ini not found");
        }
        writeDiagnosticLine("parse ini/yaml filename:" + path);
        if (!path.empty()) {
            // No YAML reader exists: such a file is chosen but loads nothing.
            if (!signaldefinition::isYamlPath(path)) {
                LoadSignalDefinitionFile(path);
            }
            WriteSignalSummary();
        }
    } else if (b_mode_ == 3) {
        ListThresholdSetting(setting["thresholdSetting"]);
    } else if (b_mode_ == 5) {
        LoadThresholdTables(setting["thresholdSetting"]);
    }

    return Protocol::InitSetting(setting);
}

template bool QuorlaxBase::InitSetting(const Json::Value&);
