#include "site/UnitController.h"

namespace {
const std::string kReplyLine = "reply";
const std::string kErrorLine = "error ";
}  // namespace

bool UnitController::SendSP(SMDVDevice& device, int kind, const unsigned char* data,
                            unsigned int length, bool flag)
{
    if (data != nullptr) {
        lastRecord_.assign(data, data + length);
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

void UnitController::onCall(SMDVDevice& device, const std::string& line)
{
    if (line.compare(0, kReplyLine.size(), kReplyLine) == 0) {
        ++statistics_.requests;
        ++statistics_.replies;
    } else if (line.compare(0, kErrorLine.size(), kErrorLine) == 0) {
        ++statistics_.requests;
        statistics_.countFailure(line.substr(kErrorLine.size()));
    }
    HostController::onCall(device, line);
}
