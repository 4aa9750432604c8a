#pragma once
// What a plug-in hands the host: providers that create devices.

class SMDSPDevice;

class Provider {
public:
    Provider() = default;
    virtual ~Provider() = default;
};

class SMDSPDeviceProvider : public Provider {
public:
    SMDSPDeviceProvider() = default;
    ~SMDSPDeviceProvider() override = default;
    // A new device, owned by the caller.
    virtual SMDSPDevice* create() const = 0;
};
