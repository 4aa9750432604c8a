#pragma once
// QUORLAX-MIB's values for a site as its snapshots show it now: the site
// group, a row per unit, a row per active alarm (the units' own and the
// lost units').

#include "snmp/MibTree.h"
#include "site/UnitSnapshot.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct SiteMibUnit {
    unsigned dataId = 0;
    std::string name;
    std::string line;
    UnitSnapshotPtr snapshot;  // null before the site has one
};

// A unit announced lost and not back yet.
struct LostUnit {
    std::chrono::system_clock::time_point since;
    std::string reason;
};

// Gives each active alarm of a unit its row in the alarm table: the row
// stays while the alarm is active, and a number is not given twice.
class AlarmRows {
public:
    std::uint32_t rowOf(unsigned dataId, const std::string& key);
    // Forgets the rows of a unit's alarms no longer active.
    void keepOnly(unsigned dataId, const std::set<std::string>& activeKeys);

private:
    std::map<unsigned, std::map<std::string, std::uint32_t>> rows_;
    std::map<unsigned, std::uint32_t> last_;
};

struct SiteMibInput {
    std::string siteName;
    std::size_t lineCount = 0;
    std::int64_t uptimeTicks = 0;  // hundredths of a second
    std::vector<SiteMibUnit> units;
    std::map<unsigned, LostUnit> lost;
    long informsWaiting = 0;
    long informsDropped = 0;
};

MibTree siteMibTree(const SiteMibInput& input, AlarmRows& rows);

// DateAndTime's 11 octets, in UTC.
std::string dateAndTime(std::chrono::system_clock::time_point time);
// The name a lost unit's row is kept under in AlarmRows (no alarm ID is empty).
extern const char* const kLostAlarmKey;
