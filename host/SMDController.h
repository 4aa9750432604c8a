#pragma once
// The host's controller: the one seam between a device and the host. Every
// service a device asks of the host and every Modbus request it issues ends
// up in one of these virtual functions. The defaults do nothing and return
// neutral results, so a host program overrides only what it provides.
//
// Modbus requests are asynchronous: a request function must only take note
// of the request and return. The answer is delivered later, from the host's
// own loop, with SPModbus::deliverReply or SPModbus::deliverError.

#include <string>
#include <vector>

class SMDVDevice;
class SPModbus;
struct rule_value;

class SMDController {
public:
    virtual ~SMDController();

    // Host services.
    virtual bool SendSP(SMDVDevice& device, int kind, const unsigned char* data,
                        unsigned int length, bool flag);
    virtual bool Reset(SMDVDevice& device);
    virtual bool OpenPort(SMDVDevice& device);
    virtual bool SaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                                   unsigned int length);
    virtual bool CheckThreshold(SMDVDevice& device, const std::string& id,
                                const std::string& name, float value, int kind);
    virtual bool CheckThresholdBool(SMDVDevice& device, int level, const std::string& first,
                                    const std::string& second, const std::string& third,
                                    const std::string& fourth, bool state,
                                    unsigned short sequence);
    virtual bool CheckAOReport(SMDVDevice& device, const std::string& id, float value);
    virtual bool DoBatchCheckThreshold(SMDVDevice& device, const std::vector<rule_value>& rules);
    virtual int DeviceIoControl(SMDVDevice& device, int code, const void* in, int inLen,
                                void* out, int outCap, int& outLen);

    // Modbus requests. `values` is only valid during the call.
    virtual int ReadRegisters(SPModbus& device, int start, int count);
    virtual int WriteRegister(SPModbus& device, int address, int value);
    virtual int WriteRegisters(SPModbus& device, int start, int count,
                               const unsigned short* values);
};
