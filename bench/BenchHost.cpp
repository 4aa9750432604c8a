/*
 * Implements the host interface with as little work as possible. Every service counts its call in
 * `calls`, and all of them report success except the batch threshold check. ReadRegisters only
 * records one pending request, and answerPending answers it from `registers`. runCycle starts a
 * device's poll and answers request after request on the caller's thread until a reply brings no
 * new request.
 */
#include "BenchHost.h"

#include "host/SPModbus.h"

#include <algorithm>
#include <cstring>

BenchHost::BenchHost() = default;

bool BenchHost::SendSP(SMDVDevice&, int, const unsigned char* data, unsigned int length, bool)
{
    ++calls;
    // Keeps at most 93 bytes; a shorter record leaves the tail of the previous one in place.
    std::memcpy(record.data(), data, std::min<std::size_t>(length, record.size()));
    return true;
}

bool BenchHost::Reset(SMDVDevice&)
{
    ++calls;
    return true;
}

bool BenchHost::SaveDeviceHistory(SMDVDevice&, const unsigned char*, unsigned int)
{
    ++calls;
    return true;
}

bool BenchHost::CheckThreshold(SMDVDevice&, const std::string&, const std::string&, float, int)
{
    ++calls;
    return true;
}

bool BenchHost::CheckThresholdBool(SMDVDevice&, int, const std::string&, const std::string&,
                                   const std::string&, const std::string&, bool, unsigned short)
{
    ++calls;
    return true;
}

bool BenchHost::CheckAOReport(SMDVDevice&, const std::string&, float)
{
    ++calls;
    return true;
}

bool BenchHost::DoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>&)
{
    ++calls;
    return false;
}

int BenchHost::ReadRegisters(SPModbus& device, int start, int count)
{
    ++calls;
    pendingDevice_ = &device;
    pendingStart_ = start;
    pendingCount_ = count;
    return 0;
}

bool BenchHost::answerPending()
{
    if (pendingDevice_ == nullptr) {
        return false;
    }
    SPModbus& device = *pendingDevice_;
    // The slot is cleared before delivering, because the reply may make the device issue its next
    // ReadRegisters, which must not be lost.
    pendingDevice_ = nullptr;
    device.deliverReply(registers.data() + pendingStart_, static_cast<std::size_t>(pendingCount_));
    return true;
}

void BenchHost::runCycle(SPModbus& device)
{
    device.RefreshStatus();
    while (answerPending()) {
    }
}
