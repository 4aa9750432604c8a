#pragma once
// Net-SNMP in this program: the agent (built in, on its own UDP port, or an
// AgentX subagent of the system's snmpd) serving the tree it is handed, and
// the sessions to the notification receivers. Net-SNMP is not thread-safe:
// everything of it, from the first call to the last, runs on the one thread
// that made the engine (the outlet's).

#include "snmp/InformQueue.h"
#include "snmp/MibTree.h"
#include "snmp/SnmpSettings.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class SnmpEngine {
public:
    using TreeSource = std::function<const MibTree&()>;
    using LogSink = std::function<void(const std::string& line)>;

    // Starts the library, the agent and the receivers' sessions. `queue`
    // (null without informs) keeps the informs. Throws SnmpSettingsError
    // when the agent cannot listen where it is told.
    SnmpEngine(const SnmpSettings& settings, TreeSource tree, InformQueue* queue, LogSink log);
    ~SnmpEngine();
    SnmpEngine(const SnmpEngine&) = delete;
    SnmpEngine& operator=(const SnmpEngine&) = delete;

    // Traps go out at once; informs are stored and sent in order.
    void notify(const SnmpNotification& notification);
    // Waits up to `longest` for SNMP traffic or `wakeFd` and handles it.
    void runOnce(int wakeFd, std::chrono::milliseconds longest);

    struct ReceiverState {
        std::string key;
        long sent = 0;          // traps sent, or informs acknowledged
        long attempts = 0;      // informs that went unanswered and are sent again
        bool waiting = false;   // an inform not yet acknowledged
        std::string lastError;  // of the last send; empty after a success
        std::chrono::system_clock::time_point lastSuccess{};  // epoch: never
    };
    std::vector<ReceiverState> receivers() const;

private:
    struct Receiver;
    void openSession(Receiver& receiver);
    void pump();
    void sendInform(Receiver& receiver);
    static int informAnswered(int operation, struct snmp_session* session, int requestId,
                              struct snmp_pdu* pdu, void* magic);

    SnmpSettings settings_;
    TreeSource tree_;
    InformQueue* queue_;
    LogSink log_;
    std::vector<std::unique_ptr<Receiver>> receivers_;
    bool served_ = false;
    bool closing_ = false;  // sessions closing drop their requests: no failure
    std::chrono::steady_clock::time_point started_;
};
