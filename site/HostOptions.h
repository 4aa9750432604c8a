#pragma once
// What a run of quorlax-host was asked to do: filled from the command line
// by the program, read by the site's run machinery.

#include "site/ListenAddress.h"
#include "site/OutputStreams.h"

#include <optional>
#include <string>
#include <vector>

// One --write: a single value is written with code 206, several with 210.
struct WriteRequest {
    int address = 0;
    std::vector<unsigned short> values;

    bool isMultiple() const { return values.size() > 1; }
    // As the user wrote it: "13=170" or "7=1,2,3".
    std::string text() const;
};

struct SerialLine {
    std::string device;
    std::optional<int> baud;
    std::optional<char> parity;  // 'N', 'E' or 'O'
    std::optional<int> dataBits;
    std::optional<int> stopBits;
};

struct TcpPeer {
    std::string host;
    int port = 502;
};

struct HostOptions {
    std::string pluginPath;  // empty: the plug-in beside the program
    std::string configPath;  // empty: the example configuration (with workDir)
    std::string workDir;
    unsigned int dataId = 1;
    double intervalSeconds = 1.0;
    long cycles = 0;  // 0: until interrupted
    std::optional<SerialLine> rtu;
    std::optional<TcpPeer> tcp;
    std::optional<int> slave;
    int timeoutMs = 500;
    bool timeoutGiven = false;  // --timeout given (a scan has a shorter one of its own)
    int retries = 2;  // sends after the first, for a time-out or a malformed reply
    std::vector<WriteRequest> writes;
    bool json = false;
    // A site's journal: only what happens, and a summary line now and then.
    bool eventsOnly = false;
    bool trace = false;
    Verbosity verbosity = Verbosity::Normal;
    bool help = false;
    bool version = false;
    // A site of several units instead of the one unit above.
    std::string sitePath;
    std::string historyPath;        // overrides the site file's
    double statsEverySeconds = 0;   // 0: only at exit and on SIGUSR1
    bool statsJson = false;
    // A one-unit run's broker; a site names it in its file.
    std::string mqttUrl;
    // A one-unit run's webhook receivers; a site lists them in its file.
    std::vector<std::string> webhookUrls;
    std::optional<ListenAddress> http;  // overrides the site file's
    // A one-unit run's SNMP: its agent's address, the master agent's
    // AgentX socket, trap and inform receivers, the SNMPv2c community.
    std::string snmpListen;
    std::string snmpAgentx;
    std::vector<std::string> snmpTraps;
    std::vector<std::string> snmpInforms;
    std::string snmpCommunity;
    // Only scan the line of --rtu or --tcp for units (--scan): these slave
    // addresses, at these baud rates (serial; empty: --baud's).
    bool scan = false;
    int scanFirstSlave = 1;
    int scanLastSlave = 247;
    std::vector<int> scanBauds;
    // Only print the active alarms of the controller whose web outlet is here.
    std::string alarmsUrl;
    // Only add a user of the web outlet to this users file (--add-user).
    std::string addUserFile;
    std::string addUserName;
    std::string addUserRole;
};
