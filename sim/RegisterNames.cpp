/*
 * Maps record field names to register addresses and back by walking one fixed table in order. The
 * first match is returned. Outside the table, the lookups answer 0 or null.
 */
#include "sim/RegisterNames.h"

#include <array>

namespace {

// Every name and every address appears once, so each lookup has at most one match. No entry has
// address 0, which lets registerOfField use 0 for an unknown name.
constexpr std::array<RegisterName, 41> kRecordFields = {{
    {"set_temperature", 1},
    {"set_humidity", 2},
    {"temperature_precision", 3},
    {"humidity_precision", 4},
    {"return_temp_fluct_upper", 7},
    {"return_temp_fluct_lower", 8},
    {"return_humi_fluct_upper", 9},
    {"return_humi_fluct_lower", 10},
    {"unit_power_setting", 13},
    {"touch_screen_lock", 14},
    {"return_air_temp", 22},
    {"return_air_humidity", 23},
    {"supply_air_temp", 24},
    {"supply_air_humidity", 25},
    {"unit_fault", 26},
    {"run_state", 27},
    {"run_mode", 28},
    {"auto_mode", 29},
    {"filter_blocked", 30},
    {"floor_water_alarm", 31},
    {"indoor_fan_state", 33},
    {"compressor_state", 34},
    {"heater_state", 35},
    {"humidifier_state", 36},
    {"indoor_fan_fault", 39},
    {"compressor_fault", 40},
    {"heater_fault", 41},
    {"humidifier_fault", 42},
    {"outdoor_unit_fault", 43},
    {"comm_heartbeat", 45},
    {"return_temp_high_fluct", 48},
    {"return_temp_low_fluct", 49},
    {"return_humi_high_fluct", 50},
    {"return_humi_low_fluct", 51},
    {"temp_fluct_alarm", 54},
    {"power_fault", 55},
    {"display_comm_fault", 56},
    {"indoor_fan_runtime", 62},
    {"compressor_runtime", 63},
    {"humidifier_runtime", 64},
    {"heater_runtime", 65},
}};

}  // namespace

int registerOfField(const std::string& field)
{
    for (const auto& entry : kRecordFields) {
        // An exact, case-sensitive comparison: "Return_air_temp" is not found.
        if (field == entry.field) {
            return entry.address;
        }
    }
    return 0;
}

const char* fieldOfRegister(int address)
{
    for (const auto& entry : kRecordFields) {
        if (entry.address == address) {
            return entry.field;
        }
    }
    return nullptr;
}

bool isSignedRegister(int address)
{
    // In the table these are return_air_temp and supply_air_temp.
    return address == 22 || address == 24;
}
