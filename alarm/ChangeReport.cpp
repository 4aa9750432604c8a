// Analog change reporting: absolute, percentage and periodic.

#include "device/QuorlaxBase.h"

template <typename Record, typename Protocol, int RecordKind>
bool UniDataDevice<Record, Protocol, RecordKind>::CheckAOReport(const std::string&,
                                                               const std::string&, float)
{
    return false;
}

template bool QuorlaxBase::CheckAOReport(const std::string&, const std::string&, float);
