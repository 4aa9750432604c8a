// QUORLAX-MIB's values as the agent serves them, made from snapshots: the
// registers as the unit holds them, nothing before a unit's first cycle,
// alarm rows that keep their numbers, DateAndTime in UTC.

#include "acquisition/UnitRecord.h"
#include "snmp/QuorlaxMib.h"
#include "snmp/SiteMib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace quorlax_mib;
using std::chrono::system_clock;

// 2026-12-18 05:09:43.7 UTC
const system_clock::time_point kTime =
    system_clock::time_point(std::chrono::milliseconds(1797570583700));

// The record's raw bytes are copied into the snapshot, which is marked online and completed at
// kTime. Each id becomes one alarm, and only "limit" gets a value text and a threshold text; the
// others get empty strings.
UnitSnapshotPtr snapshotWith(const std::vector<std::string>& alarmIds)
{
    quorlax_Data_t record{};
    record.return_air_temp = -123;
    record.set_temperature = 65526;
    record.return_air_humidity = 46;
    auto snapshot = std::make_shared<UnitSnapshot>();
    snapshot->dataId = 4;
    snapshot->record.resize(sizeof record);
    std::memcpy(snapshot->record.data(), &record, sizeof record);
    snapshot->online = true;
    snapshot->completedAt = kTime;
    for (const std::string& id : alarmIds) {
        snapshot->alarms.push_back({id, "alarm " + id, kTime, id == "limit" ? "31.5" : "",
                                    id == "limit" ? "30" : ""});
    }
    return snapshot;
}

// The rows are passed by reference, so the alarm row numbers persist across calls that share them.
MibTree treeOf(UnitSnapshotPtr snapshot, AlarmRows& rows)
{
    SiteMibInput input;
    input.siteName = "room";
    input.lineCount = 1;
    input.units.push_back({4, "west", "bus", std::move(snapshot)});
    return siteMibTree(input, rows);
}

// The loop keeps the names under the alarm-ID column that are exactly two arcs longer, a unit
// index and a row, and collects each row number in the tree's order.
std::vector<std::uint32_t> alarmRows(const MibTree& tree)
{
    std::vector<std::uint32_t> rows;
    for (const auto& [name, value] : tree.values()) {
        const Oid column = alarmColumn(kAlarmId);
        if (name.size() == column.size() + 2 &&
            std::equal(column.begin(), column.end(), name.begin())) {
            rows.push_back(name.back());
        }
    }
    return rows;
}

TEST(SiteMib, DateAndTimeIsElevenOctetsInUtc)
{
    const std::string octets = dateAndTime(kTime);
    // The length is given explicitly because the expected bytes contain zeros, which would
    // otherwise end the literal early.
    const std::string expected("\x07\xEA\x0C\x12\x05\x09\x2B\x07+\x00\x00", 11);
    EXPECT_EQ(octets, expected);
}

TEST(SiteMib, UnitValuesAreTheRegistersAsTheUnitHoldsThem)
{
    AlarmRows rows;
    const MibTree tree = treeOf(snapshotWith({}), rows);
    // A unit's cells are indexed by its data ID, 4 here, appended to the column.
    const MibValue* temperature = tree.find(unitColumn(kUnitReturnAirTemp) + Oid{4});
    ASSERT_NE(temperature, nullptr);
    EXPECT_EQ(temperature->type, MibValue::Type::Integer);
    EXPECT_EQ(temperature->number, -123);
    // 65526 comes back as the same number and -123 stays negative, so both values are served as
    // stored. Humidity is typed as a gauge rather than an integer.
    EXPECT_EQ(tree.find(unitColumn(kUnitSetTemperature) + Oid{4})->number, 65526);
    EXPECT_EQ(tree.find(unitColumn(kUnitReturnAirHumidity) + Oid{4})->type, MibValue::Type::Gauge);
    EXPECT_EQ(tree.find(unitColumn(kUnitOnline) + Oid{4})->number, kTrue);
    EXPECT_EQ(tree.find(site(kSiteName))->text, "room");
}

TEST(SiteMib, AUnitWithoutACompletedCycleHasNoValues)
{
    AlarmRows rows;
    // An empty snapshot still lists the unit's name, reported offline, but it has no register
    // values and no completion time.
    const MibTree tree = treeOf(std::make_shared<UnitSnapshot>(), rows);
    EXPECT_NE(tree.find(unitColumn(kUnitName) + Oid{4}), nullptr);
    EXPECT_EQ(tree.find(unitColumn(kUnitOnline) + Oid{4})->number, kFalse);
    EXPECT_EQ(tree.find(unitColumn(kUnitReturnAirTemp) + Oid{4}), nullptr);
    EXPECT_EQ(tree.find(unitColumn(kUnitCompletedAt) + Oid{4}), nullptr);
}

TEST(SiteMib, AnAlarmKeepsItsRowAndARowIsNotGivenTwice)
{
    // Tracing the calls: a and b get rows 1 and 2, and b keeps row 2 when a is gone. Then "limit"
    // takes 3, and a, coming back, takes 4 rather than its old row 1.
    AlarmRows rows;
    EXPECT_EQ(alarmRows(treeOf(snapshotWith({"a", "b"}), rows)),
              (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(alarmRows(treeOf(snapshotWith({"b"}), rows)), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(alarmRows(treeOf(snapshotWith({"b", "limit"}), rows)),
              (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(alarmRows(treeOf(snapshotWith({"a", "b", "limit"}), rows)),
              (std::vector<std::uint32_t>{2, 3, 4}));
    // "limit" is still row 3. Because it has a value text, it is reported as a minor threshold
    // alarm.
    const MibTree tree = treeOf(snapshotWith({"limit"}), rows);
    EXPECT_EQ(tree.find(alarmColumn(kAlarmKind) + Oid{4, 3})->number, kThresholdAlarm);
    EXPECT_EQ(tree.find(alarmColumn(kAlarmSeverity) + Oid{4, 3})->number, kMinor);
    EXPECT_EQ(tree.find(alarmColumn(kAlarmValue) + Oid{4, 3})->text, "31.5");
}

TEST(SiteMib, ALostUnitIsACriticalAlarmRow)
{
    AlarmRows rows;
    SiteMibInput input;
    // The lost unit adds a critical communication-lost row, number 2, after alarm a's row 1. It
    // also shows the unit as offline although the snapshot says online, and the site counts two
    // active alarms.
    input.units.push_back({4, "west", "bus", snapshotWith({"a"})});
    input.lost[4] = LostUnit{kTime, "no answer"};
    const MibTree tree = siteMibTree(input, rows);
    EXPECT_EQ(tree.find(unitColumn(kUnitOnline) + Oid{4})->number, kFalse);
    EXPECT_EQ(tree.find(alarmColumn(kAlarmKind) + Oid{4, 2})->number, kCommunicationLost);
    EXPECT_EQ(tree.find(alarmColumn(kAlarmSeverity) + Oid{4, 2})->number, kCritical);
    EXPECT_EQ(tree.find(alarmColumn(kAlarmValue) + Oid{4, 2})->text, "no answer");
    EXPECT_EQ(tree.find(site(kSiteActiveAlarms))->number, 2);
}

}  // namespace
