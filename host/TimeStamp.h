#pragma once
// The host's 7-byte local time stamp: year (16 bits, native order), month,
// day, hour, minute, second.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>

#pragma pack(push, 1)
struct ttime_t {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
};
#pragma pack(pop)
static_assert(sizeof(ttime_t) == 7, "the host time stamp is 7 bytes");

// Calendar values of a local time; a time that is not a date gives all zeros.
ttime_t get_ttime(const boost::posix_time::ptime& time);
