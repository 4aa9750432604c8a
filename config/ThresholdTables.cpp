// The threshold tables of "thresholdSetting", and its listing.

#include "device/QuorlaxBase.h"

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::AddThresholdEntry(
    const Json::Value&, const std::string&, const std::string&, const char*, const char*,
    const char*, const char*, ThresholdMap&)
{
}

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::LoadThresholdTables(const Json::Value&)
{
}

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::ListThresholdSetting(const Json::Value&)
{
}

template void QuorlaxBase::AddThresholdEntry(const Json::Value&, const std::string&,
                                             const std::string&, const char*, const char*,
                                             const char*, const char*, ThresholdMap&);
template void QuorlaxBase::LoadThresholdTables(const Json::Value&);
template void QuorlaxBase::ListThresholdSetting(const Json::Value&);
