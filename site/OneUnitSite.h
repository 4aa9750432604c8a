#pragma once
// The site of a one-unit run: one line as the options describe it, with
// the one unit and its configuration; and what keeps that site up to date
// from the host's own poll loop.

#include "site/DeviceSetup.h"
#include "site/HostOptions.h"
#include "site/PollLoop.h"
#include "site/SiteLayout.h"

#include <functional>
#include <json/value.h>

class LineWorker;
class SiteUnit;

SiteLayout siteForOneUnitRun(const HostOptions& options, const ConfigChoice& choice,
                       const Json::Value& config);

// On the loop's thread, the unit's line thread: hands each cycle's end to
// the site's unit (its snapshot, events and counts), and while the loop
// waits runs what other threads queued for the unit (register writes) on
// `wire`, the way to the unit. The loop's requests are to be counted by a
// CountingTransport on unit.counts(); its retries are added here.
class OneUnitObserver : public PollObserver {
public:
    OneUnitObserver(LineWorker& line, SiteUnit& unit, ModbusTransport& wire,
                    const PollLoop& loop);

    void cycleEnded(End end, std::chrono::steady_clock::time_point started,
                    const std::vector<AlarmChange>& alarmChanges,
                    const std::vector<ChangeReport>& changeReports) override;
    void idle() override;
    // More to do on the loop's thread while it waits (statistics asked for).
    void setWhileWaiting(std::function<void()> work) { whileWaiting_ = std::move(work); }

private:
    LineWorker& line_;
    SiteUnit& unit_;
    const PollLoop& loop_;
    std::size_t retriesCounted_ = 0;
    std::function<void()> whileWaiting_;
};
