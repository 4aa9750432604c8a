#pragma once
// The host's clocks. Devices read the time only through these, so tests and
// benches can hold the clock still or move it by hand.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <ctime>
#include <functional>

namespace hostclock {

// Local time at one-second resolution (what a completion is stamped with).
boost::posix_time::ptime localNow();
// Wall-clock seconds since the epoch, like time(nullptr).
std::time_t wallNow();

// Replace the clocks; an empty function restores the system clock.
void setLocalSource(std::function<boost::posix_time::ptime()> source);
void setWallSource(std::function<std::time_t()> source);

}  // namespace hostclock
