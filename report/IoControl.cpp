// The host's I/O-control requests, register writes included.

#include "device/quorlax.h"

int quorlax::DeviceIoControl(int code, const void* in, int inLen, void* out, int outCap,
                             int& outLen)
{
    return SMDVDevice::DeviceIoControl(code, in, inLen, out, outCap, outLen);
}

int quorlax::AcknowledgeWrite()
{
    Reset();
    return 0;
}
