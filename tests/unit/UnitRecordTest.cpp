// The 93-byte record: offsets, signedness and the time stamp's bytes.

#include "acquisition/UnitRecord.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(UnitRecord, FieldsSitAtTheirOffsets)
{
    // A size of 93 bytes, with the offsets below, fixes the record's byte layout field by field.
    EXPECT_EQ(sizeof(quorlax_Data_t), 93u);
    EXPECT_EQ(offsetof(quorlax_Data_t, set_temperature), 4u);
    EXPECT_EQ(offsetof(quorlax_Data_t, unit_power_setting), 20u);
    EXPECT_EQ(offsetof(quorlax_Data_t, return_air_temp), 24u);
    EXPECT_EQ(offsetof(quorlax_Data_t, unit_fault), 32u);
    EXPECT_EQ(offsetof(quorlax_Data_t, indoor_fan_state), 44u);
    EXPECT_EQ(offsetof(quorlax_Data_t, indoor_fan_fault), 52u);
    EXPECT_EQ(offsetof(quorlax_Data_t, comm_heartbeat), 62u);
    EXPECT_EQ(offsetof(quorlax_Data_t, return_temp_high_fluct), 64u);
    EXPECT_EQ(offsetof(quorlax_Data_t, temp_fluct_alarm), 72u);
    EXPECT_EQ(offsetof(quorlax_Data_t, display_comm_fault), 76u);
    EXPECT_EQ(offsetof(quorlax_Data_t, indoor_fan_runtime), 78u);
    EXPECT_EQ(offsetof(quorlax_Data_t, humidifier_runtime), 82u);
    EXPECT_EQ(offsetof(quorlax_Data_t, heater_runtime), 84u);
    EXPECT_EQ(offsetof(quorlax_Data_t, update_time), 86u);
}

// The same 0xff 0xff bytes read as -1 in the return and supply air temperatures (offsets 24 and
// 28) but as 65535 in the set temperature at offset 4.
TEST(UnitRecord, OnlyTheAirTemperaturesAreSigned)
{
    quorlax_Data_t record{};
    const unsigned char ones[2] = {0xff, 0xff};
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + 24, ones, 2);
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + 28, ones, 2);
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + 4, ones, 2);
    EXPECT_EQ(record.return_air_temp, -1);
    EXPECT_EQ(record.supply_air_temp, -1);
    EXPECT_EQ(record.set_temperature, 65535);
}

TEST(UnitRecord, TimeStampBytes)
{
    // 23:59:05 on 31 December 2024.
    const boost::posix_time::ptime time(boost::gregorian::date(2024, 12, 31),
                                        boost::posix_time::time_duration(23, 59, 5));
    quorlax_Data_t record{};
    const ttime_t stamp = get_ttime(time);
    std::memcpy(&record.update_time, &stamp, sizeof stamp);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    // The stamp is a 16-bit year, low byte first (0x07E8 is 2024), followed by one byte each for
    // month, day, hour, minute and second, seven bytes at offset 86.
    const unsigned char expected[7] = {0xE8, 0x07, 12, 31, 23, 59, 5};
    EXPECT_EQ(std::memcmp(bytes + 86, expected, 7), 0);
}

TEST(UnitRecord, TimeStampOfNoTimeIsZero)
{
    // A default-constructed ptime holds no time, and its stamp is seven zero bytes.
    const ttime_t stamp = get_ttime(boost::posix_time::ptime());
    const unsigned char zero[7] = {};
    EXPECT_EQ(std::memcmp(&stamp, zero, 7), 0);
}

}  // namespace
