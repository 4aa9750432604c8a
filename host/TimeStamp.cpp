/*
 * Copies a Boost ptime into the packed host stamp field by field; a special value
 * (not-a-date-time, either infinity) gives the all-zero stamp instead.
 */
#include "host/TimeStamp.h"

#include <boost/date_time/posix_time/posix_time.hpp>

ttime_t get_ttime(const boost::posix_time::ptime& time)
{
    ttime_t stamp{};
    if (time.is_special()) {
        return stamp;
    }
    const auto date = time.date();
    const auto clock = time.time_of_day();
    stamp.year = static_cast<std::uint16_t>(date.year());
    stamp.month = static_cast<std::uint8_t>(date.month());
    stamp.day = static_cast<std::uint8_t>(date.day());
    stamp.hour = static_cast<std::uint8_t>(clock.hours());
    stamp.minute = static_cast<std::uint8_t>(clock.minutes());
    // Whole seconds only: the fraction is dropped, so 12:00:59.9 gives 59.
    stamp.second = static_cast<std::uint8_t>(clock.seconds());
    return stamp;
}
