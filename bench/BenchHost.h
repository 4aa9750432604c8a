#pragma once
// The least a host can do for a device: one request slot, answered from a
// table of registers, and host services that only count their calls. With
// it a benchmark measures the device's own work, not a host's bookkeeping.

#include "host/SMDController.h"

#include <array>
#include <cstddef>

class SPModbus;

class BenchHost : public SMDController {
public:
    BenchHost();

    bool SendSP(SMDVDevice& device, int kind, const unsigned char* data, unsigned int length,
                bool flag) override;
    bool Reset(SMDVDevice& device) override;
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
    int ReadRegisters(SPModbus& device, int start, int count) override;

    // Starts a poll cycle on `device` and answers its reads until it asks
    // for nothing more.
    void runCycle(SPModbus& device);
    // Answers the one read pending, if any; false when none was.
    bool answerPending();
    void forgetPending() { pendingDevice_ = nullptr; }

    std::array<unsigned short, 66> registers{};
    // Host calls of every kind, requests included.
    std::size_t calls = 0;
    // The last record handed over, as a host keeps it.
    std::array<unsigned char, 93> record{};

private:
    SPModbus* pendingDevice_ = nullptr;
    int pendingStart_ = 0;
    int pendingCount_ = 0;
};
