#include "site/UnitController.h"

bool UnitController::SendSP(SMDVDevice& device, int kind, const unsigned char* data,
                            unsigned int length, bool flag)
{
    if (data != nullptr) {
        lastRecord_.assign(data, data + length);
        lastCompletedAt_ = std::chrono::system_clock::now();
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
