// The INI signal-definition file: [AI] and [ALARM].

#include "device/QuorlaxBase.h"

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::LoadSignalDefinitionFile(const std::string&)
{
}

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::WriteSignalSummary()
{
}

template void QuorlaxBase::LoadSignalDefinitionFile(const std::string&);
template void QuorlaxBase::WriteSignalSummary();
