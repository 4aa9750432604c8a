/*
 * Turns a site's current state into a MibTree of QUORLAX-MIB values. Each unit gets its name, line
 * and flags, its time and registers when its snapshot has data, and one alarm row per active
 * alarm, plus one more if the unit is lost. Alarm rows are numbered by an AlarmRows that the
 * caller keeps between calls, so an alarm keeps its row across rebuilds only when the same
 * AlarmRows is passed each time.
 */
#include "snmp/SiteMib.h"

#include "acquisition/UnitRecord.h"
#include "snmp/QuorlaxMib.h"

#include <cstring>
#include <ctime>

using namespace quorlax_mib;

const char* const kLostAlarmKey = "";

namespace {

std::int64_t truth(bool value) { return value ? kTrue : kFalse; }

// The register columns appear only when bytes is exactly one quorlax_Data_t long; any other size
// adds none of them and raises no error. memcpy into a zeroed struct reads the bytes without
// relying on the vector's alignment.
void addUnitValues(MibTree& tree, std::uint32_t dataId, const std::vector<unsigned char>& bytes)
{
    quorlax_Data_t record{};
    if (bytes.size() != sizeof record) {
        return;
    }
    std::memcpy(&record, bytes.data(), sizeof record);
    const Oid index{dataId};
    // Each register as the unit holds it: the MIB states the scale.
    const std::pair<std::uint32_t, std::int64_t> values[] = {
        {kUnitReturnAirTemp, record.return_air_temp},
        {kUnitReturnAirHumidity, record.return_air_humidity},
        {kUnitSupplyAirTemp, record.supply_air_temp},
        {kUnitSupplyAirHumidity, record.supply_air_humidity},
        {kUnitSetTemperature, record.set_temperature},
        {kUnitSetHumidity, record.set_humidity},
        {kUnitRunState, record.run_state},
        {kUnitRunMode, record.run_mode},
        {kUnitIndoorFanRunTime, record.indoor_fan_runtime},
        {kUnitCompressorRunTime, record.compressor_runtime},
        {kUnitHumidifierRunTime, record.humidifier_runtime},
        {kUnitHeaterRunTime, record.heater_runtime},
    };
    for (const auto& value : values) {
        // The three temperature columns go as INTEGER, which, unlike Gauge32, can carry a negative
        // value; every other register goes as Gauge32.
        const bool tenths = value.first == kUnitReturnAirTemp ||
                            value.first == kUnitSupplyAirTemp ||
                            value.first == kUnitSetTemperature;
        tree.add(unitColumn(value.first) + index,
                 tenths ? MibValue::integer(value.second) : MibValue::gauge(value.second));
    }
}

struct AlarmRow {
    std::uint32_t row = 0;
    std::string id;
    std::string name;
    std::int64_t severity = kMajor;
    std::chrono::system_clock::time_point since;
    std::int64_t kind = kUnitAlarm;
    std::string value;
};

void addAlarmRow(MibTree& tree, std::uint32_t dataId, const AlarmRow& alarm)
{
    // Rows are indexed by unit and row number: unit 4's row 2 puts its name at
    // alarmColumn(kAlarmName) + {4, 2}, that is root.1.3.1.4.4.2.
    const Oid index{dataId, alarm.row};
    tree.add(alarmColumn(kAlarmUnit) + index, MibValue::gauge(dataId));
    tree.add(alarmColumn(kAlarmId) + index, MibValue::octets(alarm.id));
    tree.add(alarmColumn(kAlarmName) + index, MibValue::octets(alarm.name));
    tree.add(alarmColumn(kAlarmSeverity) + index, MibValue::integer(alarm.severity));
    tree.add(alarmColumn(kAlarmSince) + index, MibValue::octets(dateAndTime(alarm.since)));
    tree.add(alarmColumn(kAlarmKind) + index, MibValue::integer(alarm.kind));
    tree.add(alarmColumn(kAlarmValue) + index, MibValue::octets(alarm.value));
}

// SnmpAdminString holds at most 255 octets; a longer text is cut at a
// character boundary of its UTF-8.
std::string adminString(std::string text)
{
    if (text.size() <= 255) {
        return text;
    }
    std::size_t end = 255;
    // Steps back over UTF-8 continuation bytes (10xxxxxx), starting from the first byte that would
    // be cut. If a two-byte character fills bytes 254 and 255, end stops at 254, both of its bytes
    // go, and 254 octets remain.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

}  // namespace

// Numbers come from a per-unit counter that keepOnly never lowers. Alarms A and B get rows 1 and
// 2; if B clears and C appears, C gets 3 and A keeps 1.
std::uint32_t AlarmRows::rowOf(unsigned dataId, const std::string& key)
{
    auto& rows = rows_[dataId];
    const auto found = rows.find(key);
    if (found != rows.end()) {
        return found->second;
    }
    const std::uint32_t row = ++last_[dataId];
    rows[key] = row;
    return row;
}

void AlarmRows::keepOnly(unsigned dataId, const std::set<std::string>& activeKeys)
{
    auto& rows = rows_[dataId];
    for (auto row = rows.begin(); row != rows.end();) {
        row = activeKeys.count(row->first) ? std::next(row) : rows.erase(row);
    }
}

std::string dateAndTime(std::chrono::system_clock::time_point time)
{
    const auto since = time.time_since_epoch();
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(since).count());
    // Tenths of the second: 1 234 567 ms gives 567 / 100 = 5.
    const auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000 / 100;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    const int year = parts.tm_year + 1900;
    // DateAndTime layout: the year in two big-endian octets, then month, day, hour, minute, second
    // and tenths, then '+' with zero hours and minutes, since gmtime_r gave UTC.
    const char octets[11] = {static_cast<char>(year >> 8), static_cast<char>(year & 0xff),
                             static_cast<char>(parts.tm_mon + 1), static_cast<char>(parts.tm_mday),
                             static_cast<char>(parts.tm_hour), static_cast<char>(parts.tm_min),
                             static_cast<char>(parts.tm_sec), static_cast<char>(tenths),
                             '+', 0, 0};
    return std::string(octets, sizeof octets);
}

MibTree siteMibTree(const SiteMibInput& input, AlarmRows& rows)
{
    MibTree tree;
    std::size_t alarmCount = 0;
    for (const SiteMibUnit& unit : input.units) {
        const Oid index{unit.dataId};
        tree.add(unitColumn(kUnitName) + index, MibValue::octets(adminString(unit.name)));
        tree.add(unitColumn(kUnitLine) + index, MibValue::octets(adminString(unit.line)));
        const auto lost = input.lost.find(unit.dataId);
        // A unit shows online only when it has a snapshot, that snapshot says online, and the unit
        // is not in the lost map; a lost unit is offline whatever its snapshot says.
        const bool online = unit.snapshot && unit.snapshot->online && lost == input.lost.end();
        tree.add(unitColumn(kUnitOnline) + index, MibValue::integer(truth(online)));
        const bool stored = unit.snapshot && unit.snapshot->fromHistory;
        tree.add(unitColumn(kUnitStored) + index, MibValue::integer(truth(stored)));

        std::set<std::string> activeKeys;
        std::vector<AlarmRow> alarms;
        if (unit.snapshot && unit.snapshot->hasData()) {
            tree.add(unitColumn(kUnitCompletedAt) + index,
                     MibValue::octets(dateAndTime(unit.snapshot->completedAt)));
            addUnitValues(tree, unit.dataId, unit.snapshot->record);
            for (const ActiveAlarm& active : unit.snapshot->alarms) {
                AlarmRow alarm;
                alarm.id = adminString(active.id);
                alarm.name = adminString(active.name);
                alarm.since = active.since;
                // An alarm with a limit counts as a threshold alarm at minor severity; any other
                // is a unit alarm at major severity.
                const bool threshold = !active.limit.empty();
                alarm.kind = threshold ? kThresholdAlarm : kUnitAlarm;
                alarm.severity = threshold ? kMinor : kMajor;
                alarm.value = adminString(active.value);
                // The untrimmed ID is the row key, so two IDs that differ only past 255 octets
                // still get separate rows.
                activeKeys.insert(active.id);
                alarm.row = rows.rowOf(unit.dataId, active.id);
                alarms.push_back(alarm);
            }
        }
        if (lost != input.lost.end()) {
            AlarmRow alarm;
            alarm.name = "communication lost";
            alarm.since = lost->second.since;
            alarm.kind = kCommunicationLost;
            alarm.severity = kCritical;
            alarm.value = adminString(lost->second.reason);
            activeKeys.insert(kLostAlarmKey);
            alarm.row = rows.rowOf(unit.dataId, kLostAlarmKey);
            alarms.push_back(alarm);
        }
        // Runs after rowOf has been called for every alarm active now, so only the rows of alarms
        // that have cleared are forgotten.
        rows.keepOnly(unit.dataId, activeKeys);
        for (const AlarmRow& alarm : alarms) {
            addAlarmRow(tree, unit.dataId, alarm);
        }
        alarmCount += alarms.size();
    }
    // The site group comes last because the active-alarm count, lost-unit rows included, is known
    // only after every unit has been handled.
    tree.add(site(kSiteName), MibValue::octets(adminString(input.siteName)));
    tree.add(site(kSiteUnits), MibValue::gauge(static_cast<std::int64_t>(input.units.size())));
    tree.add(site(kSiteLines), MibValue::gauge(static_cast<std::int64_t>(input.lineCount)));
    tree.add(site(kSiteUptime), MibValue::ticks(input.uptimeTicks));
    tree.add(site(kSiteVersion), MibValue::octets(QUORLAX_VERSION));
    tree.add(site(kSiteActiveAlarms), MibValue::gauge(static_cast<std::int64_t>(alarmCount)));
    tree.add(site(kSiteInformsWaiting), MibValue::gauge(input.informsWaiting));
    tree.add(site(kSiteInformsDropped), MibValue::counter(input.informsDropped));
    return tree;
}
