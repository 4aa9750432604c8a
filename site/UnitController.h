#pragma once
// The controller of one unit in a site: the host's controller (queued
// requests, alarm changes, change reports) that also hands each record the
// device saves to the history. (The unit's traffic is counted on the wire,
// see CountingTransport.)

#include "site/HostController.h"

#include <chrono>
#include <functional>
#include <vector>

class UnitController : public HostController {
public:
    using HistoryHook = std::function<void(const unsigned char* record, unsigned int length)>;

    UnitController(std::ostream& out, bool trace) : HostController(out, trace) {}

    bool SendSP(SMDVDevice& device, int kind, const unsigned char* data, unsigned int length,
                bool flag) override;
    bool SaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                           unsigned int length) override;

    // The record of the last completed cycle, as the device handed it over.
    const std::vector<unsigned char>& lastRecord() const { return lastRecord_; }
    // When the device handed it over.
    std::chrono::system_clock::time_point lastCompletedAt() const { return lastCompletedAt_; }

    void setHistoryHook(HistoryHook hook) { historyHook_ = std::move(hook); }
    // While held, records the device saves are not handed on: a record
    // taken back from the history must not be stored again.
    void holdHistory(bool hold) { historyHeld_ = hold; }

private:
    HistoryHook historyHook_;
    bool historyHeld_ = false;
    std::vector<unsigned char> lastRecord_;
    std::chrono::system_clock::time_point lastCompletedAt_{};
};
