#pragma once
// One notification of the site: what a trap or an inform carries.

#include "snmp/QuorlaxMib.h"

#include <chrono>
#include <cstdint>
#include <string>

struct SnmpNotification {
    quorlax_mib::Notification kind = quorlax_mib::kAlarmRaised;
    unsigned dataId = 0;
    std::string alarmId;
    std::string alarmName;
    std::string value;
    std::int64_t sequence = 0;
    std::chrono::system_clock::time_point time{};
};
