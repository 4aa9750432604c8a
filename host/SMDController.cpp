/*
 * Gives every controller hook its neutral default: host services answer false, and I/O control and
 * Modbus requests answer -1. None of them touches the device or its arguments.
 */
#include "host/SMDController.h"

SMDController::~SMDController() = default;

bool SMDController::SendSP(SMDVDevice&, int, const unsigned char*, unsigned int, bool)
{
    return false;
}
bool SMDController::Reset(SMDVDevice&) { return false; }
bool SMDController::OpenPort(SMDVDevice&) { return false; }
bool SMDController::SaveDeviceHistory(SMDVDevice&, const unsigned char*, unsigned int)
{
    return false;
}
bool SMDController::CheckThreshold(SMDVDevice&, const std::string&, const std::string&, float,
                                   int)
{
    return false;
}
bool SMDController::CheckThresholdBool(SMDVDevice&, int, const std::string&, const std::string&,
                                       const std::string&, const std::string&, bool,
                                       unsigned short)
{
    return false;
}
bool SMDController::CheckAOReport(SMDVDevice&, const std::string&, float) { return false; }
bool SMDController::DoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>&)
{
    return false;
}
int SMDController::DeviceIoControl(SMDVDevice&, int, const void*, int, void*, int, int&)
{
    return -1;
}
// This -1 reaches the device unchanged through SPModbus::modbus_read_registers and the other
// request calls, which return the same -1 when no controller is bound, so a device cannot tell an
// unprovided request from an absent controller.
int SMDController::ReadRegisters(SPModbus&, int, int) { return -1; }
int SMDController::WriteRegister(SPModbus&, int, int) { return -1; }
int SMDController::WriteRegisters(SPModbus&, int, int, const unsigned short*) { return -1; }
