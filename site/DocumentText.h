#pragma once

#include <string>

class VDeviceInterface;

// The device's document as code 801 gives it, grown once when the device says
// the first buffer was too small; empty when the device refuses.
std::string documentTextOf(VDeviceInterface& device);
