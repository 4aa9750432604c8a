/*
 * Default bodies for the root device class: no value (std::out_of_range), no cache load, control
 * code -1, nothing at a round's end.
 */
#include "host/VDeviceInterface.h"

#include <stdexcept>

double VDeviceInterface::Get_Value(unsigned int, const std::string&) const
{
    throw std::out_of_range("数据未就绪");
}

bool VDeviceInterface::LoadFromCache(const unsigned char*, int) { return false; }

int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int&) { return -1; }

void VDeviceInterface::RoundDone() {}

VDeviceInterface::~VDeviceInterface() = default;
