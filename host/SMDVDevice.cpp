/*
 * Forwards each host service of a virtual device to its controller, locking the weak reference on
 * every call, so an absent or expired controller gives the same result as a refusal: false, or -1
 * for I/O control. Init must run first, because it binds the controller and then calls the virtual
 * InitV, which records the data ID. The remaining channel and send hooks return fixed defaults.
 */
#include "host/SMDVDevice.h"

#include "host/SMDController.h"

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

int SMDVDevice::DeviceIoControl(int code, const void* in, int inLen, void* out, int outCap,
                                int& outLen)
{
    auto bound = controller();
    // The shared_ptr held in bound keeps the controller alive for the whole call, even if the host
    // drops its own reference in the meantime.
    return bound ? bound->DeviceIoControl(*this, code, in, inLen, out, outCap, outLen) : -1;
}

bool SMDVDevice::Reset()
{
    auto bound = controller();
    return bound ? bound->Reset(*this) : false;
}

bool SMDVDevice::InitV(SMDVDevice*, unsigned int dataId, const Json::Value&)
{
    dataId_ = dataId;
    return true;
}

bool SMDVDevice::Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                      const Json::Value& setting)
{
    // The controller is stored before InitV runs, so an override of InitV can already reach it
    // through controller().
    controller_ = std::move(controller);
    return InitV(nullptr, dataId, setting);
}

bool SMDVDevice::InitSetting(const Json::Value&) { return true; }

bool SMDVDevice::IsSupportDevice(const std::string& deviceType) const
{
    // Only an exact match with the string DeviceType() returns is accepted; case and spacing
    // count.
    return deviceType == DeviceType();
}

bool SMDVDevice::SendSP(int kind, const unsigned char* data, unsigned int length, bool flag)
{
    auto bound = controller();
    return bound ? bound->SendSP(*this, kind, data, length, flag) : false;
}

bool SMDVDevice::SendDelayData(int) { return false; }
bool SMDVDevice::SendDoData(int, char) { return false; }
int SMDVDevice::ReadDi(int) { return 0; }
float SMDVDevice::ReadAi(int) { return 0; }
double SMDVDevice::Get_SP_Value(unsigned int id, const std::string& name)
{
    // The call dispatches virtually, so a subclass's Get_Value gives the answer and may throw
    // instead of returning.
    return Get_Value(id, name);
}

bool SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length)
{
    auto bound = controller();
    return bound ? bound->SaveDeviceHistory(*this, data, length) : false;
}

bool SMDVDevice::CheckThreshold(const std::string& id, const std::string& name,
                                const float& value, int kind)
{
    auto bound = controller();
    return bound ? bound->CheckThreshold(*this, id, name, value, kind) : false;
}

bool SMDVDevice::CheckThresholdBool(int level, const std::string& first,
                                    const std::string& second, const std::string& third,
                                    const std::string& fourth, bool state,
                                    unsigned short sequence)
{
    auto bound = controller();
    return bound ? bound->CheckThresholdBool(*this, level, first, second, third, fourth, state,
                                             sequence)
                 : false;
}

bool SMDVDevice::CheckAOReport(const std::string& id, float value)
{
    auto bound = controller();
    return bound ? bound->CheckAOReport(*this, id, value) : false;
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules)
{
    auto bound = controller();
    return bound ? bound->DoBatchCheckThreshold(*this, rules) : false;
}
