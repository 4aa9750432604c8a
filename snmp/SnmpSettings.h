#pragma once
// What the site file's "snmp" member (or a one-unit run's --snmp options)
// says: where the agent serves the MIB (a UDP port of its own, or as an
// AgentX subagent of the system's snmpd), who may read it, and where the
// notifications go.

#include "site/SiteLayout.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class SnmpSettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An SNMPv3 user with authPriv (SHA, AES). The pass phrases come from a
// file or the environment; never printed or logged.
struct SnmpUser {
    std::string name;
    std::string authPassPhrase;
    std::string privPassPhrase;
};

enum class SnmpNotify { Trap, Inform };

struct SnmpReceiver {
    std::string host;  // an address or a name, as written
    int port = 162;
    bool ipv6 = false;
    SnmpNotify notify = SnmpNotify::Trap;
    int version = 2;         // 2 (v2c) or 3
    std::string community;   // v2c
    std::string user;        // v3: one of the settings' users
    // "udp:192.0.2.1:162", as Net-SNMP opens it.
    std::string peerName() const;
    // How the receiver is known in the store and in messages:
    // "inform v3 noc@192.0.2.1:162".
    std::string key() const;
};

struct SnmpSettings {
    // The built-in agent's UDP address; none: no agent of its own.
    std::optional<ListenAddress> listen;
    // The master agent's AgentX socket ("/var/agentx/master" or
    // "tcp:HOST:PORT"); empty: not a subagent.
    std::string agentx;
    std::vector<std::string> communities;  // SNMPv2c read communities
    std::vector<SnmpUser> users;
    std::vector<SnmpReceiver> receivers;
    // Informs kept per receiver until acknowledged; beyond, the oldest are
    // dropped and counted.
    long informQueueLimit = 10000;
    int informRetryMaxSeconds = 60;
    // The most repetitions one GETBULK is answered with.
    int maxRepetitions = 100;

    bool serves() const { return listen.has_value() || !agentx.empty(); }
    bool sendsInforms() const;
    const SnmpUser* findUser(const std::string& name) const;
};

// Reads the "snmp" member; `member` tells where each value is in the site
// file. Throws SnmpSettingsError naming the file, line and member.
SnmpSettings readSnmpSettings(const LocatedMember& member, const std::string& baseDirectory);

// A one-unit run's options.
struct SnmpOptions {
    std::string listen;                // --snmp [ADDRESS:]PORT
    std::string agentx;                // --snmp-agentx SOCKET
    std::vector<std::string> traps;    // --snmp-trap HOST[:PORT]
    std::vector<std::string> informs;  // --snmp-inform HOST[:PORT]
    std::string community;             // --snmp-community NAME

    bool empty() const { return listen.empty() && agentx.empty() && traps.empty() && informs.empty(); }
};

// Throws SnmpSettingsError naming the option.
SnmpSettings snmpSettingsFromOptions(const SnmpOptions& options);

// "HOST", "HOST:PORT", "[IPv6]" or "[IPv6]:PORT". Throws
// std::invalid_argument saying which forms are accepted.
SnmpReceiver parseReceiverAddress(const std::string& text);
