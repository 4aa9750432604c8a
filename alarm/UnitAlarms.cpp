// The unit's fifteen alarms, reported after every poll cycle in mode 1.

#include "device/quorlax.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// One unit alarm: the name it is bound by in [ALARM] and reported under,
// and where its register sits in the record.
struct UnitAlarm {
    const char* name;
    std::size_t fieldOffset;
};

// In reporting order; the host numbers the reports in this order.
constexpr UnitAlarm kUnitAlarms[] = {
    {"整机故障", offsetof(quorlax_Data_t, unit_fault)},
    {"过滤器堵塞", offsetof(quorlax_Data_t, filter_blocked)},
    {"地面有水报警", offsetof(quorlax_Data_t, floor_water_alarm)},
    {"内风机故障", offsetof(quorlax_Data_t, indoor_fan_fault)},
    {"压缩机故障", offsetof(quorlax_Data_t, compressor_fault)},
    {"电加热故障", offsetof(quorlax_Data_t, heater_fault)},
    {"加湿器故障", offsetof(quorlax_Data_t, humidifier_fault)},
    {"外机故障", offsetof(quorlax_Data_t, outdoor_unit_fault)},
    {"回风温度过高波动超限", offsetof(quorlax_Data_t, return_temp_high_fluct)},
    {"回风温度过低波动超限", offsetof(quorlax_Data_t, return_temp_low_fluct)},
    {"回风湿度过高波动超限", offsetof(quorlax_Data_t, return_humi_high_fluct)},
    {"回风湿度过低波动超限", offsetof(quorlax_Data_t, return_humi_low_fluct)},
    {"温度波动超限", offsetof(quorlax_Data_t, temp_fluct_alarm)},
    {"电源故障", offsetof(quorlax_Data_t, power_fault)},
    {"显示屏通讯故障", offsetof(quorlax_Data_t, display_comm_fault)},
};

constexpr std::size_t kUnitAlarmCount = sizeof kUnitAlarms / sizeof kUnitAlarms[0];

// The names as the texts the lookups and the host take, made once rather
// than every cycle.
const std::array<std::string, kUnitAlarmCount>& unitAlarmNames()
{
    static const std::array<std::string, kUnitAlarmCount> names = [] {
        std::array<std::string, kUnitAlarmCount> made;
        for (std::size_t i = 0; i < kUnitAlarmCount; ++i) {
            made[i] = kUnitAlarms[i].name;
        }
        return made;
    }();
    return names;
}

}  // namespace

void quorlax::RunCheckThreshold()
{
    if (b_mode_ != 1) {
        return;
    }
    const auto& names = unitAlarmNames();
    for (std::size_t row = 0; row < kUnitAlarmCount; ++row) {
        const UnitAlarm& alarm = kUnitAlarms[row];
        const std::string& name = names[row];
        const auto bound = alarmSignalIdMap_.find(name);
        const std::string id = bound == alarmSignalIdMap_.end() ? std::string() : bound->second;
        if (id.empty()) {
            continue;
        }
        const bool active = recordWord(data_, alarm.fieldOffset) != 0;
        const unsigned short sequence = checkSeq_;
        checkSeq_ = static_cast<std::uint16_t>(sequence + 1);
        CheckThresholdBool(2, id, id, name, name, active, sequence);
    }
}
