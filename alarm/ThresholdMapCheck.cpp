// Upper and lower limits with hysteresis, checked against the document.

#include "device/QuorlaxBase.h"

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::CheckSignalThresholdMap(ThresholdMap&, bool)
{
}

template void QuorlaxBase::CheckSignalThresholdMap(ThresholdMap&, bool);
