// InitSetting: the device's configuration step.

#include "device/QuorlaxBase.h"

#include <cstring>

template <typename Record, typename Protocol, int RecordKind>
bool UniDataDevice<Record, Protocol, RecordKind>::InitSetting(const Json::Value& setting)
{
    const std::uint32_t dataId = this->DataId();
    std::memcpy(&data_, &dataId, sizeof dataId);
    return Protocol::InitSetting(setting);
}

template bool QuorlaxBase::InitSetting(const Json::Value&);
