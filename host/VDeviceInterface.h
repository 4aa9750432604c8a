#pragma once
// Root of the host's device classes. The order of the virtual operations
// declared along this chain (here, SMDVDevice, SMDSPDevice, SPModbus) is the
// host's fixed slot order; plug-ins are built against it, so never reorder.

#include <string>

class VDeviceInterface {
public:
    VDeviceInterface() = default;
    VDeviceInterface(const VDeviceInterface&) = delete;
    VDeviceInterface& operator=(const VDeviceInterface&) = delete;

    // Throws std::out_of_range when the value cannot be given.
    virtual double Get_Value(unsigned int id, const std::string& name) const;
    virtual bool LoadFromCache(const std::string& blob)
    {
        return LoadFromCache(reinterpret_cast<const unsigned char*>(blob.data()),
                             static_cast<int>(blob.size()));
    }
    virtual bool LoadFromCache(const unsigned char* data, int length);
    virtual unsigned int DataId() const { return dataId_; }
    virtual const std::string& DeviceType() const { return deviceType_; }
    virtual int DeviceIoControl(int code, const void* in, int inLen, void* out, int outCap,
                                int& outLen);
    virtual void RoundDone();
    virtual unsigned char UseControllerDb() { return useControllerDb_; }
    virtual ~VDeviceInterface();

    unsigned int dataId_ = 0;
    std::string deviceType_;
    unsigned char useControllerDb_ = 0;
};
