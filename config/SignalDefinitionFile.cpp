// The INI signal-definition file: [AI] binds document members to signal IDs
// and names, [ALARM] binds unit alarms to signal IDs. Reader errors are left
// to propagate; they are configuration errors the host must see.

#include "config/SignalDefinition.h"
#include "device/QuorlaxBase.h"
#include "host/DiagnosticLine.h"

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::LoadSignalDefinitionFile(
    const std::string& path)
{
    signaldefinition::SignalBindings read;
    try {
        signaldefinition::readSignalBindings(path, read);
    } catch (...) {
        // [ALARM] is looked up only after [AI] is in: a file without it
        // keeps the new [AI] entries.
        keepAnalogBindings(read);
        throw;
    }
    keepAnalogBindings(read);
    for (const auto& [alarm, signalId] : read.alarms) {
        alarmSignalIdMap_[alarm] = signalId;
        writeDiagnosticLine("alarmSignalIdMap_ " + alarm + " : " + signalId);
    }
}

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::keepAnalogBindings(
    const signaldefinition::SignalBindings& read)
{
    for (const auto& [member, binding] : read.analog) {
        aiSignalIdMap_[member] = binding;
    }
}

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::WriteSignalSummary()
{
    writeDiagnosticLine("AI " + std::to_string(this->DataId()));
    for (const auto& entry : aiSignalIdMap_) {
        writeDiagnosticLine("first:" + entry.first + " second:" + entry.second.first +
                            " name:" + entry.second.second);
    }
}

template void QuorlaxBase::LoadSignalDefinitionFile(const std::string&);
template void QuorlaxBase::keepAnalogBindings(const signaldefinition::SignalBindings&);
template void QuorlaxBase::WriteSignalSummary();
