#pragma once
// What the service manager hears of the controller, by systemd's
// notification protocol (sd_notify): ready once the site runs, alive while
// every line makes progress, stopping when it ends. Started without a
// notification socket (by hand, by a test) every call does nothing.

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

class ServiceNotify {
public:
    // Reads the service manager's socket and watchdog interval from the
    // environment (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID).
    ServiceNotify();

    // READY=1: the site and its outlets are started.
    void ready();

    // The interval the service manager expects a ping within; zero when it
    // expects none. A line at one piece of work longer than this is hung.
    std::chrono::microseconds watchdogInterval() const { return interval_; }

    // Called from the main loop (every few tens of milliseconds): pings
    // (WATCHDOG=1) every half interval while `hungLines` is empty. While a
    // line is hung no ping goes out, so the service manager restarts the
    // controller; `errors` hears once which lines stopped the pings, and
    // again when they move on.
    void keepAlive(const std::vector<std::string>& hungLines, std::ostream& errors);

    // STOPPING=1: the controller is ending.
    void stopping();

private:
    std::chrono::microseconds interval_{0};
    std::chrono::steady_clock::time_point lastPing_{};
    std::vector<std::string> withheldFor_;
};
