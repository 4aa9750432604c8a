#pragma once
// A controller that keeps Modbus requests in a queue and carries them out
// one at a time, from the host's own loop, on a ModbusTransport. Every call
// between device and host is described by one call line (see CallLine.h)
// and handed to onCall, in the order the calls happen.

#include "host/ModbusTransport.h"
#include "host/SMDController.h"

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

class QueuedController : public SMDController {
public:
    bool SendSP(SMDVDevice& device, int kind, const unsigned char* data, unsigned int length,
                bool flag) override;
    bool Reset(SMDVDevice& device) override;
    bool OpenPort(SMDVDevice& device) override;
    bool SaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                           unsigned int length) override;
    bool CheckThreshold(SMDVDevice& device, const std::string& id, const std::string& name,
                        float value, int kind) override;
    bool CheckThresholdBool(SMDVDevice& device, int level, const std::string& first,
                            const std::string& second, const std::string& third,
                            const std::string& fourth, bool state,
                            unsigned short sequence) override;
    bool CheckAOReport(SMDVDevice& device, const std::string& id, float value) override;
    bool DoBatchCheckThreshold(SMDVDevice& device, const std::vector<rule_value>& rules) override;
    int DeviceIoControl(SMDVDevice& device, int code, const void* in, int inLen, void* out,
                        int outCap, int& outLen) override;

    int ReadRegisters(SPModbus& device, int start, int count) override;
    int WriteRegister(SPModbus& device, int address, int value) override;
    int WriteRegisters(SPModbus& device, int start, int count,
                       const unsigned short* values) override;

    bool hasPending() const { return !pending_.empty(); }
    std::size_t pendingCount() const { return pending_.size(); }
    // Forgets requests not yet carried out (a host giving up on a device).
    void dropPending() { pending_.clear(); }
    // Carries out the oldest request and hands its answer to its device.
    // Returns false when nothing was pending.
    bool runNext(ModbusTransport& transport);
    // Runs requests until none is pending or `limit` were run; returns how many ran.
    std::size_t runUntilIdle(ModbusTransport& transport, std::size_t limit = 10000);

    // Results the host's services report back to the device.
    bool batchResult = false;
    int ioControlResult = 0;

protected:
    virtual void onCall(SMDVDevice& device, const std::string& line) = 0;

private:
    enum class RequestKind { Read, Write, WriteMany };
    struct Request {
        SPModbus* device;
        RequestKind kind;
        int start;
        int count;
        std::vector<unsigned short> values;
    };

    std::deque<Request> pending_;
};
