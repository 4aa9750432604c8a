#pragma once
// A site as the controller runs it: lines, and on each line its units.
// Made from a site file (SiteFile.h) or, for a one-unit run, from the
// command line. Paths in here are absolute: the device changes the working
// directory while it is set up.

#include "site/HttpSettings.h"
#include "site/ListenAddress.h"
#include "site/WritableRange.h"
#include "wire/LineSettings.h"

#include <json/value.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct UnitLayout {
    unsigned int dataId = 0;
    std::string name;  // for people; "unit <data ID>" when the file names none
    int slave = 1;  // 0: the device's own (a one-unit run without --slave)
    Json::Value config{Json::objectValue};  // the device configuration object
    std::string configPath;  // where it came from; empty for an inline object
    std::string workDir;     // empty: stay where the controller was started
    double intervalSeconds = 1.0;
    // Registers an outlet's commands may write (MQTT); none by default.
    // Not a setting of the running unit: a change needs no restart.
    std::set<int> writable;
    // Those of them the web outlet may write, with what it may write.
    std::vector<WritableRange> ranges;

    // Same settings: a reload leaves the unit running.
    bool operator==(const UnitLayout& other) const;
    bool operator!=(const UnitLayout& other) const { return !(*this == other); }
    // The signal-definition mode its configuration chooses ("appSetting"
    // "b_mode", a number or its text); 1, the device's default, without one.
    int mode() const;
};

struct LineLayout {
    std::string name;
    LineKind kind = LineKind::Tcp;
    SerialSettings serial;
    TcpSettings tcp;
    int timeoutMs = 500;
    // After each reply (LineTiming); the site file's default is the line's
    // frame silence for a serial line, none for TCP.
    int guardMs = 0;
    // TCP: the wait after a connection is made before its first request.
    int connectDelayMs = 0;
    // A request that timed out or got a malformed reply is sent again up
    // to this many times before the device hears of the failure.
    int retries = 2;
    std::vector<UnitLayout> units;

    LineTiming timing() const { return {timeoutMs, guardMs, connectDelayMs}; }
    // "RTU /dev/ttyUSB0 9600 8N1", "TCP 10.0.0.5:502" or "simulated".
    std::string endpointText() const;
    // Same way to the units, time-out and retries included (the units
    // themselves may differ).
    bool sameEndpoint(const LineLayout& other) const;
};

// A member of the site file that an outlet reads itself, with where each of
// its values stands in the file, so the outlet's errors name file and line:
// placeOf("receivers[0].address") is "site.json:14: snmp.receivers[0].address".
struct LocatedMember {
    std::string name;   // "snmp"
    Json::Value value;  // null: the file has no such member
    std::string file;
    // Line of each value, by its path within the member ("" the member).
    std::map<std::string, int> lines;

    bool present() const { return !value.isNull(); }
    std::string placeOf(const std::string& path) const;
};

struct SiteLayout {
    std::string name;
    std::string path;  // the site file; empty for a one-unit run
    std::vector<LineLayout> lines;
    std::string historyPath;  // empty: no history
    int keepDays = 30;
    // The "mqtt" member as written (null: no MQTT), read by the MQTT
    // outlet; `mqttPlace` names it for messages ("site.json:12: mqtt").
    Json::Value mqtt;
    std::string mqttPlace;
    std::optional<HttpSettings> http;  // the web outlet; none: no web server
    LocatedMember snmp;  // the "snmp" member, read by the SNMP outlet
    LocatedMember webhooks;  // the "webhooks" list, read by the webhook outlet

    const UnitLayout* findUnit(unsigned int dataId) const;
};
