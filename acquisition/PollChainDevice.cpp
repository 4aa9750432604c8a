// The poll chain of the unit: RefreshStatus starts it, every reply moves it
// one step along the chain table, and the last reply completes the cycle.

#include "acquisition/PollChain.h"
#include "device/quorlax.h"

#include <cstring>
#include <mutex>

namespace {
constexpr int kWriteOneState = 206;
constexpr int kWriteManyState = 210;
}  // namespace

int quorlax::RefreshStatus()
{
    SMDSPDevice::RefreshStatus();
    pollState_ = kFirstPollState;
    modbus_read_registers(kPollChain.front().startRegister, kPollChain.front().registerCount);
    return 1;
}

int quorlax::process_payload(SPModbus::tab_type, unsigned int)
{
    if (pollState_ == kWriteOneState || pollState_ == kWriteManyState) {
        return AcknowledgeWrite();
    }
    const PollStep* step = findPollStep(pollState_);
    if (step == nullptr) {
        return 1;
    }
    {
        // Another thread may be rendering the document meanwhile.
        const std::lock_guard<std::mutex> lock(dataMutex_);
        auto* record = reinterpret_cast<unsigned char*>(&data_);
        std::memcpy(record + step->recordOffset, regBuffer_,
                    static_cast<std::size_t>(step->registerCount) * 2);
    }
    if (step->state == kLastPollState) {
        RoundDone();
        return 0;
    }
    const PollStep& next = *findPollStep(step->state + 1);
    pollState_ = next.state;
    modbus_read_registers(next.startRegister, next.registerCount);
    return 1;
}
