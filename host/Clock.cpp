/*
 * Keeps the replaceable clock sources as function-local statics, each created on first use. Each
 * clock answers from its source when one is set and from the system clock otherwise, so assigning
 * an empty function through a setter brings the system clock back.
 */
#include "host/Clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <utility>

namespace hostclock {
namespace {
std::function<boost::posix_time::ptime()>& localSource()
{
    static std::function<boost::posix_time::ptime()> source;
    return source;
}
std::function<std::time_t()>& wallSource()
{
    static std::function<std::time_t()> source;
    return source;
}
}  // namespace

boost::posix_time::ptime localNow()
{
    if (localSource()) {
        return localSource()();
    }
    return boost::posix_time::second_clock::local_time();
}

std::time_t wallNow()
{
    if (wallSource()) {
        return wallSource()();
    }
    return std::time(nullptr);
}

void setLocalSource(std::function<boost::posix_time::ptime()> source)
{
    localSource() = std::move(source);
}

void setWallSource(std::function<std::time_t()> source) { wallSource() = std::move(source); }

}  // namespace hostclock
