/*
 * Sends the service manager its ready, watchdog and stopping messages through sd_notify. Watchdog
 * pings go out only while no line is hung, and one message is written to `errors` each time the
 * set of hung lines changes.
 */
#include "ServiceNotify.h"

#include "host/WholeText.h"
#include "site/PrintableText.h"

#include <cstdint>
#include <systemd/sd-daemon.h>

namespace {

// Joins the names with ", ", each passed through printableText; {"a", "b"} gives "a, b", and an
// empty list gives "".
std::string lineList(const std::vector<std::string>& names)
{
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + printableText(name);
    }
    return list;
}

}  // namespace

ServiceNotify::ServiceNotify()
{
    std::uint64_t microseconds = 0;
    // Positive only when the watchdog is asked for this very process.
    if (sd_watchdog_enabled(0, &microseconds) > 0) {
        // Otherwise interval_ stays zero, and keepAlive returns at once on every call.
        interval_ = std::chrono::microseconds(microseconds);
    }
}

void ServiceNotify::ready() { sd_notify(0, "READY=1"); }

void ServiceNotify::keepAlive(const std::vector<std::string>& hungLines, std::ostream& errors)
{
    if (interval_.count() == 0) {
        return;
    }
    // Compared with the last reported set, so a message is written only when the set changes and
    // not on every wake.
    if (hungLines != withheldFor_) {
        if (!hungLines.empty()) {
            // interval_ is in microseconds; dividing by 1000 gives milliseconds.
            WholeText(errors) << "quorlax-host: watchdog pings stop: at one poll or write for "
                                 "more than "
                              << interval_.count() / 1000 << " ms: "
                              << (hungLines.size() == 1 ? "line " : "lines ")
                              << lineList(hungLines) << "\n";
        } else {
            WholeText(errors) << "quorlax-host: watchdog pings resume: every line moves on\n";
        }
        withheldFor_ = hungLines;
    }
    if (!hungLines.empty()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Pings at most every half interval; with a 10 s interval, a ping goes out at most every 5 s.
    if (now - lastPing_ >= interval_ / 2) {
        sd_notify(0, "WATCHDOG=1");
        lastPing_ = now;
    }
}

void ServiceNotify::stopping() { sd_notify(0, "STOPPING=1"); }
