// Completion of a poll cycle (or of a record loaded from the cache).

#include "device/QuorlaxBase.h"
#include "host/Clock.h"
#include "host/DiagnosticLine.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <mutex>

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::RoundDone()
{
    this->dataReady_ = true;
    {
        const std::lock_guard<std::mutex> lock(dataMutex_);
        this->lastUpdateTime_ = hostclock::localNow();
        const ttime_t stamp = get_ttime(this->lastUpdateTime_);
        std::memcpy(&data_.update_time, &stamp, sizeof stamp);
        // The copy and its stamp are made under the same lock, so a reader holding dataMutex_ sees
        // one cycle's record with its completion time.
        completedRecord_ = data_;
        ++completionCount_;
    }

    const auto* record = reinterpret_cast<const unsigned char*>(&data_);
    SMDVDevice::SendSP(RecordKind, record, sizeof(Record), false);
    this->Reset();

    // RunCheckThreshold numbers its reports from checkSeq_, so every cycle's numbering starts
    // again at 1.
    this->checkSeq_ = 1;
    this->checkFlag_ = 0;
    RunCheckThreshold();
    RunModeChecks();

    writeDiagnosticLine("rvSize is " + std::to_string(this->rv.size()));
    if (this->DoBatchCheckThreshold(this->rv)) {
        this->checkFlag_ = 1;
    }
    this->SaveDeviceHistory(record, sizeof(Record));
    // Emptied only after the batch check has used it, so the next cycle collects into an empty rv.
    this->rv.clear();
}

template void QuorlaxBase::RoundDone();
