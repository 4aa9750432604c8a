/*
 * Holds the fixed table of the unit's alarms, built once and shared by reference.
 */
#include "site/UnitAlarmList.h"

const std::vector<UnitAlarmEntry>& unitAlarmList()
{
    // A function-local static is built on the first call only, and C++ makes that first
    // initialisation thread-safe. The returned reference therefore stays valid for the program's
    // life.
    static const std::vector<UnitAlarmEntry> list = {
        {"整机故障", "unit_fault", "0153015001"},
        {"过滤器堵塞", "filter_blocked", "0153019001"},
        {"地面有水报警", "floor_water_alarm", "0153020001"},
        {"内风机故障", "indoor_fan_fault", "0153025001"},
        {"压缩机故障", "compressor_fault", "0153026001"},
        {"电加热故障", "heater_fault", "0153027001"},
        {"加湿器故障", "humidifier_fault", "0153028001"},
        {"外机故障", "outdoor_unit_fault", "0153029001"},
        {"回风温度过高波动超限", "return_temp_high_fluct", "0153031001"},
        {"回风温度过低波动超限", "return_temp_low_fluct", "0153032001"},
        {"回风湿度过高波动超限", "return_humi_high_fluct", "0153033001"},
        {"回风湿度过低波动超限", "return_humi_low_fluct", "0153034001"},
        {"温度波动超限", "temp_fluct_alarm", "0153035001"},
        {"电源故障", "power_fault", "0153036001"},
        {"显示屏通讯故障", "display_comm_fault", "0153037001"},
    };
    // Order and contents are fixed; callers see the same fifteen entries in this order.
    return list;
}
