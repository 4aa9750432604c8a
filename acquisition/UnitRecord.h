#pragma once
// The unit's data record: 93 packed bytes in the processor's byte order.
// It is what the host uploads, stores as history and hands back from its
// cache, so its size and layout never change.

#include "host/TimeStamp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)
struct quorlax_Data_t {
    std::uint32_t data_id;
    std::uint16_t set_temperature;          // reg 1, 0.1 degC
    std::uint16_t set_humidity;             // reg 2, %
    std::uint16_t temperature_precision;    // reg 3, 0.1 degC
    std::uint16_t humidity_precision;       // reg 4
    std::uint16_t return_temp_fluct_upper;  // reg 7
    std::uint16_t return_temp_fluct_lower;  // reg 8
    std::uint16_t return_humi_fluct_upper;  // reg 9
    std::uint16_t return_humi_fluct_lower;  // reg 10
    std::uint16_t unit_power_setting;       // reg 13: 85 off, 170 on
    std::uint16_t touch_screen_lock;        // reg 14
    std::int16_t return_air_temp;           // reg 22, signed, 0.1 degC
    std::uint16_t return_air_humidity;      // reg 23
    std::int16_t supply_air_temp;           // reg 24, signed, 0.1 degC
    std::uint16_t supply_air_humidity;      // reg 25
    std::uint16_t unit_fault;               // reg 26, alarm
    std::uint16_t run_state;                // reg 27
    std::uint16_t run_mode;                 // reg 28
    std::uint16_t auto_mode;                // reg 29
    std::uint16_t filter_blocked;           // reg 30, alarm
    std::uint16_t floor_water_alarm;        // reg 31, alarm
    std::uint16_t indoor_fan_state;         // reg 33
    std::uint16_t compressor_state;         // reg 34
    std::uint16_t heater_state;             // reg 35
    std::uint16_t humidifier_state;         // reg 36
    std::uint16_t indoor_fan_fault;         // reg 39, alarm
    std::uint16_t compressor_fault;         // reg 40, alarm
    std::uint16_t heater_fault;             // reg 41, alarm
    std::uint16_t humidifier_fault;         // reg 42, alarm
    std::uint16_t outdoor_unit_fault;       // reg 43, alarm
    std::uint16_t comm_heartbeat;           // reg 45
    std::uint16_t return_temp_high_fluct;   // reg 48, alarm
    std::uint16_t return_temp_low_fluct;    // reg 49, alarm
    std::uint16_t return_humi_high_fluct;   // reg 50, alarm
    std::uint16_t return_humi_low_fluct;    // reg 51, alarm
    std::uint16_t temp_fluct_alarm;         // reg 54, alarm
    std::uint16_t power_fault;              // reg 55, alarm
    std::uint16_t display_comm_fault;       // reg 56, alarm
    std::uint16_t indoor_fan_runtime;       // reg 62
    std::uint16_t compressor_runtime;       // reg 63
    std::uint16_t humidifier_runtime;       // reg 64 (before the heater's)
    std::uint16_t heater_runtime;           // reg 65
    ttime_t update_time;                    // completion time, local
};
#pragma pack(pop)

static_assert(sizeof(quorlax_Data_t) == 93, "the unit record is 93 bytes");

constexpr unsigned int kUnitRecordSize = sizeof(quorlax_Data_t);

// The 16 bits of the field at `offset`. The record is packed, so a field may
// sit at an odd address: it is copied out, never read through a reference.
inline std::uint16_t recordWord(const quorlax_Data_t& record, std::size_t offset)
{
    std::uint16_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof value);
    return value;
}
