#pragma once
// Asks a running controller's web outlet for the site's active alarms
// (GET /api/alarms) and words them for a shell: one line per alarm.

#include <stdexcept>
#include <string>

struct AlarmsQueryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The URL itself is wrong: nothing was asked.
struct AlarmsUrlError : AlarmsQueryError {
    using AlarmsQueryError::AlarmsQueryError;
};

// `url`: http://HOST[:PORT][/], as the controller prints its status page.
// Gives the lines ("unit 1 (name): alarm ID NAME, value V, limit L, since T"),
// or one line saying there are none. Throws AlarmsQueryError with the reason
// when the controller cannot be asked or its answer is not an alarm list.
std::string activeAlarmLines(const std::string& url, int timeoutMs = 10000);
