#pragma once
// What everyone but a unit's line thread may know of the unit: a copy taken
// by the line thread after each completed cycle (and when the unit goes
// offline or comes back). Snapshots are immutable once published; readers
// hold them through shared_ptr and never see one change under them.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct ActiveAlarm {
    std::string id;
    std::string name;
    std::chrono::system_clock::time_point since;
    // A limit alarm's value when it was raised and its limit, as the device
    // wrote them; empty for the unit's own alarms.
    std::string value{};
    std::string limit{};
};

struct UnitSnapshot {
    unsigned int dataId = 0;
    std::string unitName;
    // The device's type, which its signal-definition file may be named after.
    std::string deviceType;
    // The document of code 801 as the device rendered it (UTF-8 JSON text);
    // empty until the first completed cycle.
    std::string document;
    // The 93-byte record of the last completed cycle; empty until then.
    std::vector<unsigned char> record;
    std::vector<ActiveAlarm> alarms;
    // When the last cycle completed; epoch (zero) until then.
    std::chrono::system_clock::time_point completedAt{};
    bool online = false;
    // Polled cycles completed since the start (not counting one restored
    // from history).
    long completedCycles = 0;
    // The data came from the history at start; no reply has arrived yet.
    bool fromHistory = false;

    bool hasData() const { return !record.empty(); }
};

using UnitSnapshotPtr = std::shared_ptr<const UnitSnapshot>;
