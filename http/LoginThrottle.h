#pragma once
// Failed logins slow down whoever makes them: after a few failures from
// one client address, or for one user name from anywhere, each further
// try must wait, twice as long after every failure (15 s, 30 s, ... up to
// 15 minutes). A try made while waiting is refused unheard (429 with
// Retry-After), so guessing costs the guesser time, not the controller.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // Whole seconds until `client` may try `user` again; 0: now.
    long waitSeconds(const std::string& client, const std::string& user) const;
    void failed(const std::string& client, const std::string& user);
    // The client's and the name's failures are forgotten.
    void succeeded(const std::string& client, const std::string& user);

    static constexpr int kFreeFailuresPerClient = 5;
    static constexpr int kFreeFailuresPerUser = 10;

private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
        Clock::time_point until;  // no try is heard before
    };
    void count(const std::string& key, int free, Clock::time_point now);

    mutable std::mutex mutex_;
    std::map<std::string, Failures> failures_;  // "client 192.0.2.7", "user ana"
};
