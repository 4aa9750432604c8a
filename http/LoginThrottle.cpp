/*
 * Keeps failure records in one map under a mutex, keyed by client address and by user name; failed
 * counts against both keys and may set a wait, waitSeconds gives the longer wait still running for
 * the pair, and succeeded erases both records.
 */
#include "http/LoginThrottle.h"

#include <algorithm>

namespace {

constexpr auto kFirstWait = std::chrono::seconds(15);
constexpr auto kLongestWait = std::chrono::minutes(15);
// Failures older than this are forgotten.
constexpr auto kMemory = std::chrono::hours(1);
// Beyond this many remembered keys the oldest are forgotten first, so a
// flood of made-up names cannot fill the memory.
constexpr std::size_t kMostKeys = 10000;

}  // namespace

long LoginThrottle::waitSeconds(const std::string& client, const std::string& user) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    Clock::duration wait{0};
    for (const std::string& key : {"client " + client, "user " + user}) {
        const auto found = failures_.find(key);
        if (found != failures_.end() && found->second.until > now) {
            wait = std::max(wait, found->second.until - now);
        }
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    // Rounds up and never gives 0 while a wait runs: 2.3 s truncates to 2 and returns 3, and 0.4 s
    // returns 1.
    return wait > Clock::duration(0) ? std::max<long>(1, static_cast<long>(seconds) + 1) : 0;
}

void LoginThrottle::count(const std::string& key, int free, Clock::time_point now)
{
    Failures& failures = failures_[key];
    // A key with no failure for over an hour starts again from a count of zero.
    if (now - failures.last > kMemory) {
        failures = {};
    }
    ++failures.count;
    failures.last = now;
    // With free 5 the wait starts at the fifth failure: counts 5, 6 and 7 give 15, 30 and 60 s,
    // and from count 11 the 15-minute cap applies; doublings stop at 10 so the shift stays small.
    if (failures.count >= free) {
        const int doublings = std::min(failures.count - free, 10);
        failures.until = now + std::min<Clock::duration>(kFirstWait * (1 << doublings),
                                                         kLongestWait);
    }
}

void LoginThrottle::failed(const std::string& client, const std::string& user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    count("client " + client, kFreeFailuresPerClient, now);
    count("user " + user, kFreeFailuresPerUser, now);
    // Erases the key whose last failure is oldest, found by scanning the whole map, until the size
    // is back within kMostKeys.
    while (failures_.size() > kMostKeys) {
        failures_.erase(std::min_element(failures_.begin(), failures_.end(),
                                         [](const auto& a, const auto& b) {
                                             return a.second.last < b.second.last;
                                         }));
    }
}

void LoginThrottle::succeeded(const std::string& client, const std::string& user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.erase("client " + client);
    failures_.erase("user " + user);
}
