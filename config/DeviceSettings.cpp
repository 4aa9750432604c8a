// InitSetting: the device's configuration step. Takes the signal-definition
// mode from "appSetting"/"b_mode", loads the tables of that mode and last
// hands the object to the host's own settings step. Nothing here catches:
// a configuration error must reach the host that called InitSetting.

#include "config/SignalDefinitionSearch.h"
#include "device/QuorlaxBase.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

template <typename Record, typename Protocol, int RecordKind>
bool UniDataDevice<Record, Protocol, RecordKind>::InitSetting(const Json::Value& setting)
{
    const std::uint32_t dataId = this->DataId();
    std::memcpy(&data_, &dataId, sizeof dataId);

    const Json::Value& appSetting = setting["appSetting"];
    if (appSetting.isObject() && !appSetting["b_mode"].isNull()) {
        // Text or number alike: a number is read through its text form.
        b_mode_ = std::atoi(appSetting["b_mode"].asString().c_str());
        std::uint32_t recordId = 0;
        std::memcpy(&recordId, &data_, sizeof recordId);
        std::cout << "InitSetting " << recordId << " b_mode_:" << b_mode_ << std::endl;
    }

    if (b_mode_ == 1) {
        const std::string path =
            signaldefinition::findDefinitionFile(this->DataId(), this->DeviceType());
        if (path.empty()) {
            std::cout << "data_id:" << this->DataId() << " model:" << this->DeviceType()
                      << " b ini not found" << std::endl;
        }
        std::cout << "parse ini/yaml filename:" << path << std::endl;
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
