#include "site/UnitController.h"

#include "host/Clock.h"

#include <algorithm>

namespace {
// The device stamps its record with the wall clock's whole second, which
// may lag the precise clock by a tick; the completion time is kept within
// that second, so the record's own time and the one kept with it agree.
std::chrono::system_clock::time_point completionTime()
{
    const auto now = std::chrono::system_clock::now();
    const auto stampedSecondEnd = std::chrono::system_clock::from_time_t(hostclock::wallNow()) +
                                  std::chrono::milliseconds(999);
    return std::min(now, stampedSecondEnd);
}
}  // namespace

bool UnitController::SendSP(SMDVDevice& device, int kind, const unsigned char* data,
                            unsigned int length, bool flag)
{
    if (data != nullptr) {
        lastRecord_.assign(data, data + length);
        lastCompletedAt_ = completionTime();
    }
    return HostController::SendSP(device, kind, data, length, flag);
}

bool UnitController::SaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                                       unsigned int length)
{
    const bool result = HostController::SaveDeviceHistory(device, data, length);
    if (!historyHeld_ && historyHook_) {
        historyHook_(data, length);
    }
    return result;
}
