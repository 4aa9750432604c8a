/*
 * Builds every object identifier the SNMP code uses from one enterprise arc under 1.3.6.1.4.1, and
 * numbers the columns, notifications and enumerated values that code fills in. The table helpers
 * return a column OID without its index, which callers append: for unit dataId 5,
 * unitColumn(kUnitLine) + Oid{5} is root.1.2.1.3.5.
 */
#pragma once
// The object identifiers of QUORLAX-MIB.txt (beside this file), which is
// where they are defined: the build reads the enterprise number from it.

#include "snmp/MibTree.h"

#ifndef QUORLAX_SNMP_ENTERPRISE
#error "the build defines QUORLAX_SNMP_ENTERPRISE from QUORLAX-MIB.txt"
#endif

namespace quorlax_mib {

inline Oid root() { return {1, 3, 6, 1, 4, 1, QUORLAX_SNMP_ENTERPRISE}; }
// Notifications sit under root.0, so kUnitLost is root.0.3.
inline Oid notification(std::uint32_t number) { return root() + Oid{0, number}; }
// Scalars carry the .0 instance: site(kSiteUptime) is root.1.1.4.0.
inline Oid site(std::uint32_t column) { return root() + Oid{1, 1, column, 0}; }
// quorlaxUnitEntry's column, without the index.
inline Oid unitColumn(std::uint32_t column) { return root() + Oid{1, 2, 1, column}; }
inline Oid alarmColumn(std::uint32_t column) { return root() + Oid{1, 3, 1, column}; }
// An event object's instance in a notification (quorlaxEventUnit.0).
inline Oid eventObject(std::uint32_t column) { return root() + Oid{1, 4, column, 0}; }

enum SiteColumn : std::uint32_t {
    kSiteName = 1,
    kSiteUnits,
    kSiteLines,
    kSiteUptime,
    kSiteVersion,
    kSiteActiveAlarms,
    kSiteInformsWaiting,
    kSiteInformsDropped,
};

enum UnitColumn : std::uint32_t {
    // Numbering starts at 2 and counts up by one, so kUnitHeaterRunTime is 18.
    kUnitName = 2,
    kUnitLine,
    kUnitOnline,
    kUnitStored,
    kUnitCompletedAt,
    kUnitReturnAirTemp,
    kUnitReturnAirHumidity,
    kUnitSupplyAirTemp,
    kUnitSupplyAirHumidity,
    kUnitSetTemperature,
    kUnitSetHumidity,
    kUnitRunState,
    kUnitRunMode,
    kUnitIndoorFanRunTime,
    kUnitCompressorRunTime,
    kUnitHumidifierRunTime,
    kUnitHeaterRunTime,
};

enum AlarmColumn : std::uint32_t {
    kAlarmUnit = 2,
    kAlarmId,
    kAlarmName,
    kAlarmSeverity,
    kAlarmSince,
    kAlarmKind,
    kAlarmValue,
};

// These go out as INTEGER values in the alarm table's severity and kind columns.
enum AlarmSeverity : std::int64_t { kCritical = 1, kMajor = 2, kMinor = 3 };
enum AlarmKind : std::int64_t { kUnitAlarm = 1, kThresholdAlarm = 2, kCommunicationLost = 3 };

enum EventColumn : std::uint32_t {
    kEventUnit = 1,
    kEventAlarmId,
    kEventAlarmName,
    kEventValue,
    kEventSequence,
    kEventTime,
};

enum Notification : std::uint32_t {
    kAlarmRaised = 1,
    kAlarmCleared,
    kUnitLost,
    kUnitBack,
};

// TruthValue's encoding: true is 1 and false is 2, never 0.
constexpr std::int64_t kTrue = 1;
constexpr std::int64_t kFalse = 2;

}  // namespace quorlax_mib
