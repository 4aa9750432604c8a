#pragma once
// What happens at a site, as the outlets (console, MQTT, web) learn of it.
// Events are made on the line threads and delivered to subscribers on
// threads of their own (see SiteEvents), so no outlet can delay a line.

#include "site/UnitSnapshot.h"

#include <chrono>
#include <cstdint>
#include <string>

enum class SiteEventKind {
    CycleCompleted,    // snapshot holds the new document and record
    AlarmRaised,       // alarm* members
    AlarmCleared,      // alarm* members
    ChangeReport,      // signal* members
    UnitConnected,     // a cycle completed after the unit was announced disconnected
    UnitDisconnected,  // cycles failed in a row; detail says why
    LineSaturated,     // a line's units ask more than it can serve (lineName, load, passSeconds)
    LineRecovered,     // the line serves every unit's interval again
};

const char* siteEventName(SiteEventKind kind);

struct SiteEvent {
    SiteEventKind kind = SiteEventKind::CycleCompleted;
    unsigned int dataId = 0;
    std::string unitName;
    // When it happened: for the events of a completed cycle (alarms, change
    // reports) the cycle's completion time, the time the record carries.
    std::chrono::system_clock::time_point time{};
    // The unit's number of this event, the same on every outlet (see
    // EventNumbers); 0 for kinds that are not numbered.
    std::int64_t sequence = 0;
    // The unit's snapshot published with (or just before) this event.
    UnitSnapshotPtr snapshot;

    // Alarm raised or cleared.
    std::string alarmId;
    std::string alarmName;
    // Since when the alarm is (was) active: the completion of the cycle that
    // raised it, as every outlet's list of active alarms shows it.
    std::chrono::system_clock::time_point since{};
    // Change report.
    std::string signalId;
    std::string signalName;  // empty when the device reported only the ID
    float value = 0;
    // Alarm threshold message, or why a unit was announced disconnected.
    std::string detail;
    // A line's saturation or recovery (dataId 0, no snapshot): its load
    // and the time a pass takes (LineScheduler.h).
    std::string lineName;
    double load = 0;
    double passSeconds = 0;
};
