/*
 * Supplies the serial device's default behaviour: opening the port and resetting go to the bound
 * controller, while the other calls do nothing and return fixed results.
 */
#include "host/SMDSPDevice.h"

#include "host/SMDController.h"

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

bool SMDSPDevice::Reset() { return SMDVDevice::Reset(); }

int SMDSPDevice::RefreshStatus() { return 0; }

int SMDSPDevice::process(unsigned char*, unsigned int) { return 0; }

bool SMDSPDevice::IsProcessing() { return false; }

bool SMDSPDevice::IsStalled() { return false; }

int SMDSPDevice::SendData(const unsigned char*, unsigned int) { return -1; }

int SMDSPDevice::SendParityData(const unsigned char*, unsigned int, EnumParity) { return -1; }

bool SMDSPDevice::OpenPort()
{
    auto bound = controller();
    // A controller that is unbound or already destroyed makes the open fail with false.
    return bound ? bound->OpenPort(*this) : false;
}

bool SMDSPDevice::ClosePort() { return false; }
