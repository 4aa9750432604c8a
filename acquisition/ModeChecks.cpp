// The checks after each poll cycle that depend on the signal-definition mode.

#include "device/QuorlaxBase.h"

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::RunModeChecks()
{
}

template void QuorlaxBase::RunModeChecks();
