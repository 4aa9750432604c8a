#pragma once
// A controller that keeps Modbus requests in a queue and carries them out
// one at a time, from the host's own loop, on a ModbusTransport. Every call
// between device and host is described by one call line (see CallLine.h)
// and handed to onCall, in the order the calls happen, unless the
// controller does not want them described.

#include "host/SMDController.h"
#include "wire/ModbusTransport.h"

#include <cstddef>
#include <deque>
#include <functional>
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
    // Forgets requests not yet carried out and operations not yet started
    // (a host giving up on a device).
    void dropPending()
    {
        pending_.clear();
        waiting_.clear();
    }

    // Runs `operation` on `device` (a poll cycle, a register write: a call
    // that makes the device issue requests) once none of the device's
    // requests is waiting, so the answer to one operation never reaches the
    // device as the answer to another: a write waits for the cycle in
    // progress, a cycle for the write's answer. Operations of one device
    // start in the order given; one whose device is idle starts at once.
    void whenIdle(SPModbus& device, std::function<void()> operation);
    // Whether a request of `device` is waiting to be carried out.
    bool isBusy(const SPModbus& device) const;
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
    // Whether calls are described at all: a controller that says no gets no
    // onCall, and no line is built for it.
    virtual bool describesCalls() const { return true; }
    // Every answer to a request, described or not, before its device sees it.
    virtual void onAnswer(SMDVDevice& device, const ModbusAnswer& answer);

    template <typename Describe>
    void describe(SMDVDevice& device, Describe&& line)
    {
        if (describesCalls()) {
            onCall(device, line());
        }
    }

private:
    enum class RequestKind { Read, Write, WriteMany };
    struct Request {
        SPModbus* device;
        RequestKind kind;
        int start;
        int count;
        std::vector<unsigned short> values;
    };

    struct Operation {
        SPModbus* device;
        std::function<void()> start;
    };

    // Starts the device's waiting operations while it is idle.
    void startWaiting(SPModbus& device);
    // An answer that does not fit the request (another register count,
    // another shape) is an error for the device, never data.
    static ModbusAnswer checkedShape(const Request& request, ModbusAnswer answer);

    std::deque<Request> pending_;
    std::deque<Operation> waiting_;
};
