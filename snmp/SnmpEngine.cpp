/*
 * Runs Net-SNMP for the process. It serves the enterprise subtree read-only, either as a UDP
 * master agent or as an AgentX subagent, and sends each notification to the configured receivers
 * as a trap or an inform. The constructor sets the library's options, registers one handler that
 * reads the tree through tree_, and opens v2c sessions. The owner then calls runOnce in its loop;
 * runOnce waits on the library's sockets and a wake descriptor, runs the timers and calls pump.
 * pump sends each receiver's oldest stored inform, one at a time, and informAnswered removes it
 * when acknowledged or schedules a retry with doubling backoff.
 */
#include "snmp/SnmpEngine.h"

#include "snmp/QuorlaxMib.h"
#include "snmp/SiteMib.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// The same name must reach init_agent, init_snmp and snmp_shutdown.
constexpr const char* kAppName = "quorlax";

// Net-SNMP logs through one callback for the whole process; the engine
// that runs points it at its sink. While the library starts (loading MIB
// files it does not need), nothing is passed on but the last error kept.
SnmpEngine::LogSink* engineLog = nullptr;
bool engineStarting = true;
std::string lastLibraryError;

// Strips trailing line ends and keeps every error (syslog priorities at or below LOG_ERR, where
// lower means more severe) as lastLibraryError, even while starting, so the constructor can quote
// why listening failed. Warnings and worse reach the sink only once started.
int passLogMessage(int, int, void* serverArgument, void*)
{
    const auto* message = static_cast<const snmp_log_message*>(serverArgument);
    if (message == nullptr || message->msg == nullptr) {
        return 0;
    }
    std::string text = message->msg;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (message->priority <= LOG_ERR) {
        lastLibraryError = text;
    }
    if (!engineStarting && message->priority <= LOG_WARNING && engineLog != nullptr &&
        !text.empty()) {
        (*engineLog)("snmp: " + text);
    }
    return 0;
}

Oid oidOf(const oid* name, std::size_t length)
{
    Oid result;
    result.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The library's oid may be wider than 32 bits; a larger sub-identifier is clamped to the
        // uint32 maximum rather than wrapped.
        result.push_back(static_cast<std::uint32_t>(
            std::min<oid>(name[i], std::numeric_limits<std::uint32_t>::max())));
    }
    return result;
}

std::vector<oid> libraryOid(const Oid& name) { return std::vector<oid>(name.begin(), name.end()); }

void setValue(netsnmp_variable_list* variable, const MibValue& value)
{
    switch (value.type) {
    case MibValue::Type::Integer: {
        const long number = static_cast<long>(value.number);
        snmp_set_var_typed_value(variable, ASN_INTEGER, &number, sizeof number);
        break;
    }
    case MibValue::Type::Gauge:
    case MibValue::Type::Counter:
    case MibValue::Type::TimeTicks: {
        // Gauge32, Counter32 and TimeTicks are 32-bit, so only the low 32 bits go: 4 294 967 301
        // (2^32 + 5) is sent as 5.
        const u_long number = static_cast<u_long>(value.number) & 0xffffffffUL;
        const u_char type = value.type == MibValue::Type::Gauge     ? ASN_GAUGE
                            : value.type == MibValue::Type::Counter ? ASN_COUNTER
                                                                    : ASN_TIMETICKS;
        snmp_set_var_typed_value(variable, type, &number, sizeof number);
        break;
    }
    case MibValue::Type::Text:
        snmp_set_var_typed_value(variable, ASN_OCTET_STR, value.text.data(), value.text.size());
        break;
    }
}

// The agent's one handler: the whole enterprise subtree, read-only (a SET
// is answered notWritable by the agent before it gets here).
int serveRequests(netsnmp_mib_handler*, netsnmp_handler_registration* registration,
                  netsnmp_agent_request_info* info, netsnmp_request_info* requests)
{
    // The constructor set my_reg_void to &tree_. The source is called once per call of this
    // handler, so every varbind in one request is answered from the same tree.
    const auto* source = static_cast<const SnmpEngine::TreeSource*>(registration->my_reg_void);
    const MibTree& tree = (*source)();
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        if (request->processed) {
            continue;
        }
        netsnmp_variable_list* variable = request->requestvb;
        const Oid name = oidOf(variable->name, variable->name_length);
        if (info->mode == MODE_GET) {
            // GET needs an exact match; an object name without its instance, or a row that is not
            // there, gets noSuchInstance.
            if (const MibValue* value = tree.find(name)) {
                setValue(variable, *value);
            } else {
                netsnmp_set_request_error(info, request, SNMP_NOSUCHINSTANCE);
            }
        } else if (info->mode == MODE_GETNEXT) {
            // GETNEXT rewrites the varbind's name to the first tree entry after the one asked for,
            // which is how walks proceed.
            if (const auto* next = tree.after(name)) {
                const std::vector<oid> found = libraryOid(next->first);
                snmp_set_var_objid(variable, found.data(), found.size());
                setValue(variable, next->second);
            }
            // Else past the end of this subtree: the agent goes on after it.
        } else {
            // Any other mode that reaches the handler is refused on each varbind.
            netsnmp_set_request_error(info, request, SNMP_ERR_NOTWRITABLE);
        }
    }
    // Errors are set on each request, so the handler itself always reports success.
    return SNMP_ERR_NOERROR;
}

// A line of the agent's configuration, as if read from its file. The
// buffer is wiped after: some lines hold pass phrases.
void configure(std::string line)
{
    // netsnmp_config takes a writable, NUL-terminated buffer, hence the copy.
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    netsnmp_config(buffer.data());
    std::fill(buffer.begin(), buffer.end(), '\0');
    std::fill(line.begin(), line.end(), '\0');
}

std::string agentTransport(const ListenAddress& address)
{
    // With host h and port 1161 this gives udp:h:1161 for IPv4 and udp6:[h]:1161 for IPv6, where
    // the brackets keep the address's colons apart from the port's.
    return address.ipv6 ? "udp6:[" + address.host + "]:" + std::to_string(address.port)
                        : "udp:" + address.host + ":" + std::to_string(address.port);
}

// Who may read what: the enterprise subtree to the configured communities
// (SNMPv2c) and users (SNMPv3, authPriv only). Its write view is the same
// subtree, so a SET reaches the read-only handler and is refused
// notWritable rather than as a matter of access.
void configureAccess(const SnmpSettings& settings)
{
    const std::string view = "quorlaxView";
    configure("view " + view + " included ." + oidText(quorlax_mib::root()));
    const bool ipv6 = settings.listen && settings.listen->ipv6;
    for (std::size_t i = 0; i < settings.communities.size(); ++i) {
        // Each community gets its own security name (quorlaxCommunity1, quorlaxCommunity2 and so
        // on). com2sec6 is used when listening on IPv6, and the source default accepts any
        // address.
        const std::string name = "quorlaxCommunity" + std::to_string(i + 1);
        configure(std::string(ipv6 ? "com2sec6 " : "com2sec ") + name + " default " +
                  settings.communities[i]);
        configure("group quorlaxReaders v2c " + name);
    }
    if (!settings.communities.empty()) {
        // The access line reads: group, empty context matched exactly, model v2c, level noauth,
        // read view, write view, and no notify view.
        configure("access quorlaxReaders \"\" v2c noauth exact " + view + " " + view + " none");
    }
    for (const SnmpUser& user : settings.users) {
        // The pass phrases are quoted inside this line, which is why checkedPassPhrase refuses
        // quotes, backslashes and control characters.
        configure("createUser " + user.name + " SHA \"" + user.authPassPhrase + "\" AES \"" +
                  user.privPassPhrase + "\"");
        configure("group quorlaxUsers usm " + user.name);
    }
    if (!settings.users.empty()) {
        // The users' level is priv, so only requests that are both authenticated and encrypted
        // reach the view.
        configure("access quorlaxUsers \"\" usm priv exact " + view + " " + view + " none");
    }
}

// sysUpTime.0 and snmpTrapOID.0, the two varbinds every SNMPv2 notification starts with.
const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

void addText(netsnmp_pdu* pdu, quorlax_mib::EventColumn column, const std::string& text)
{
    const std::vector<oid> name = libraryOid(quorlax_mib::eventObject(column));
    snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OCTET_STR, text.data(), text.size());
}

void addUnsigned(netsnmp_pdu* pdu, quorlax_mib::EventColumn column, std::int64_t number)
{
    const std::vector<oid> name = libraryOid(quorlax_mib::eventObject(column));
    // Unsigned32 is 32-bit, so the value is masked to its low 32 bits.
    const u_long value = static_cast<u_long>(number) & 0xffffffffUL;
    snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_UNSIGNED, &value, sizeof value);
}

}  // namespace

// There is one Receiver per configured receiver, owned by receivers_ through unique_ptr, so its
// address, passed to the library as the callback argument, stays fixed. inFlight holds the queue
// ID of the inform awaiting its answer, or 0 when there is none. requestId lets informAnswered
// ignore answers to other sends, and failureTold keeps a run of failures to one log line.
struct SnmpEngine::Receiver {
    SnmpEngine* engine = nullptr;
    SnmpReceiver settings;
    std::string key;
    netsnmp_session* session = nullptr;
    std::int64_t inFlight = 0;  // the queued inform on its way
    int requestId = 0;
    std::chrono::steady_clock::time_point retryAt{};
    std::chrono::seconds backoff{1};
    bool failureTold = false;
    long sent = 0;
    long attempts = 0;
    std::string lastError;
    std::chrono::system_clock::time_point lastSuccess{};
};

SnmpEngine::SnmpEngine(const SnmpSettings& settings, TreeSource tree, InformQueue* queue,
                       LogSink log)
    : settings_(settings), tree_(std::move(tree)), queue_(queue), log_(std::move(log)),
      started_(std::chrono::steady_clock::now())
{
    // Logging is hooked first so that messages from the library's start are caught. The defaults
    // below are set before init_agent and init_snmp are called.
    engineLog = &log_;
    engineStarting = true;
    lastLibraryError.clear();
    snmp_disable_log();
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, passLogMessage, nullptr);
    snmp_enable_calllog();
    // Nothing of the library's own files: no configuration read or
    // written, and no signal (SIGALRM) for its timers, which this loop runs.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);

    served_ = settings_.serves();
    if (served_) {
        if (!settings_.agentx.empty()) {
            // Role 1 makes the agent an AgentX subagent that connects to the given socket instead
            // of listening itself.
            netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
            netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                                  settings_.agentx.c_str());
        } else {
            netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS,
                                  agentTransport(*settings_.listen).c_str());
        }
        // Lets the agent start without root privileges.
        netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_ROOT_ACCESS, 1);
        // A GETBULK of a huge table is answered in bounded pieces.
        netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_MAX_GETBULKREPEATS,
                           settings_.maxRepetitions);
        netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_MAX_GETBULKRESPONSES,
                           settings_.maxRepetitions);
        init_agent(kAppName);
        if (!settings_.agentx.empty()) {
            // Connects again this often when snmpd was not there or restarted.
            netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 2);
        }
        const std::vector<oid> root = libraryOid(quorlax_mib::root());
        netsnmp_handler_registration* registration = netsnmp_create_handler_registration(
            "quorlax", serveRequests, root.data(), root.size(), HANDLER_CAN_RONLY);
        // The handler reads tree_ through this pointer, so the registration must not outlive the
        // engine; the destructor shuts the agent down.
        registration->my_reg_void = &tree_;
        netsnmp_register_handler(registration);
    }
    init_snmp(kAppName);
    // Only when listening itself does the agent get the access lines and open its port; as a
    // subagent, no access lines are set here.
    if (settings_.listen) {
        configureAccess(settings_);
        if (init_master_agent() != 0) {
            // A failed start is undone and reported with the library's last error. engineLog is
            // cleared because the destructor does not run for an engine whose constructor threw.
            const std::string reason = lastLibraryError;
            snmp_shutdown(kAppName);
            engineLog = nullptr;
            throw SnmpSettingsError("the SNMP agent cannot listen on UDP " +
                                    agentTransport(*settings_.listen).substr(4) +
                                    (reason.empty() ? "" : ": " + reason) +
                                    "; choose another address or port");
        }
    }
    engineStarting = false;
    for (const SnmpReceiver& each : settings_.receivers) {
        auto receiver = std::make_unique<Receiver>();
        receiver->engine = this;
        receiver->settings = each;
        receiver->key = each.key();
        receivers_.push_back(std::move(receiver));
    }
    for (auto& receiver : receivers_) {
        // SNMPv3 sessions learn the receiver's engine when the first inform
        // is due (which waits for an answer); v2c ones open now.
        if (receiver->settings.version == 2) {
            openSession(*receiver);
        }
    }
}

SnmpEngine::~SnmpEngine()
{
    // Set first so that informAnswered, if closing the sessions calls it, returns at once and
    // leaves the in-flight inform in the store.
    closing_ = true;
    for (auto& receiver : receivers_) {
        if (receiver->session != nullptr) {
            snmp_close(receiver->session);
        }
    }
    // In snmpd's own order: the library, then the agent.
    snmp_shutdown(kAppName);
    if (settings_.listen) {
        shutdown_master_agent();
    }
    if (served_) {
        shutdown_agent();
    }
    engineLog = nullptr;
}

void SnmpEngine::openSession(Receiver& receiver)
{
    netsnmp_session session;
    snmp_sess_init(&session);
    std::string peer = receiver.settings.peerName();
    session.peername = peer.data();
    // Learning an SNMPv3 receiver's engine waits for its answer on this
    // thread: briefly.
    session.timeout = 1000000;  // microseconds
    session.retries = 0;
    std::string community = receiver.settings.community;
    std::string userName;
    if (receiver.settings.version == 2) {
        session.version = SNMP_VERSION_2c;
        session.community = reinterpret_cast<u_char*>(community.data());
        session.community_len = community.size();
    } else {
        const SnmpUser* user = settings_.findUser(receiver.settings.user);
        userName = user->name;
        session.version = SNMP_VERSION_3;
        session.securityName = userName.data();
        session.securityNameLen = userName.size();
        session.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
        session.securityAuthProto = usmHMACSHA1AuthProtocol;
        session.securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
        session.securityAuthKeyLen = USM_AUTH_KU_LEN;
        session.securityPrivProto = usmAESPrivProtocol;
        session.securityPrivProtoLen = OID_LENGTH(usmAESPrivProtocol);
        session.securityPrivKeyLen = USM_PRIV_KU_LEN;
        std::string auth = user->authPassPhrase;
        std::string privacy = user->privPassPhrase;
        // The user's keys (Ku) are derived from both pass phrases with SHA; the local copies are
        // zeroed right after, whether or not this succeeded.
        const bool keys =
            generate_Ku(session.securityAuthProto, session.securityAuthProtoLen,
                        reinterpret_cast<const u_char*>(auth.data()), auth.size(),
                        session.securityAuthKey, &session.securityAuthKeyLen) == SNMPERR_SUCCESS &&
            generate_Ku(session.securityAuthProto, session.securityAuthProtoLen,
                        reinterpret_cast<const u_char*>(privacy.data()), privacy.size(),
                        session.securityPrivKey, &session.securityPrivKeyLen) == SNMPERR_SUCCESS;
        std::fill(auth.begin(), auth.end(), '\0');
        std::fill(privacy.begin(), privacy.end(), '\0');
        // Without keys no session opens and lastError stays as it was; the next notify or pump
        // tries again.
        if (!keys) {
            log_("snmp: " + receiver.key + ": cannot make the user's keys");
            return;
        }
    }
    receiver.session = snmp_open(&session);
    if (receiver.session == nullptr) {
        receiver.lastError = std::string("cannot reach the receiver: ") +
                             snmp_api_errstring(snmp_errno);
    }
    if (receiver.session != nullptr) {
        // An inform is sent again by this engine, not by the library: a
        // receiver slow to answer (one that has just started) is given time
        // before a second copy goes, which it would log twice.
        receiver.session->timeout = 3000000;
    }
    // The failure is logged once. failureTold is cleared only when an inform is acknowledged, so a
    // trap receiver logs this at most once.
    if (receiver.session == nullptr && !receiver.failureTold) {
        receiver.failureTold = true;
        log_("snmp: " + receiver.key + ": cannot reach the receiver (" +
             snmp_api_errstring(snmp_errno) + "); trying again");
    }
}

namespace {

netsnmp_pdu* notificationPdu(int command, const SnmpNotification& notification,
                             std::chrono::steady_clock::duration uptime)
{
    netsnmp_pdu* pdu = snmp_pdu_create(command);
    // TimeTicks count hundredths of a second: 12 345 ms since construction gives 1 234.
    const u_long ticks = static_cast<u_long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(uptime).count() / 10);
    snmp_pdu_add_variable(pdu, kSysUpTime, OID_LENGTH(kSysUpTime), ASN_TIMETICKS, &ticks,
                          sizeof ticks);
    const std::vector<oid> kind = libraryOid(quorlax_mib::notification(notification.kind));
    // An OBJECT IDENTIFIER value is given by its length in bytes, hence the multiplication by
    // sizeof(oid).
    snmp_pdu_add_variable(pdu, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid), ASN_OBJECT_ID, kind.data(),
                          kind.size() * sizeof(oid));
    addUnsigned(pdu, quorlax_mib::kEventUnit, notification.dataId);
    addText(pdu, quorlax_mib::kEventAlarmId, notification.alarmId);
    addText(pdu, quorlax_mib::kEventAlarmName, notification.alarmName);
    addText(pdu, quorlax_mib::kEventValue, notification.value);
    addUnsigned(pdu, quorlax_mib::kEventSequence, notification.sequence);
    addText(pdu, quorlax_mib::kEventTime, dateAndTime(notification.time));
    return pdu;
}

}  // namespace

void SnmpEngine::notify(const SnmpNotification& notification)
{
    // One uptime for all receivers, so every copy of this notification carries the same sysUpTime.
    const auto uptime = std::chrono::steady_clock::now() - started_;
    for (auto& receiver : receivers_) {
        // Traps go at once, without acknowledgement or retry; a trap that cannot be sent is logged
        // and not kept.
        if (receiver->settings.notify == SnmpNotify::Trap) {
            if (receiver->session == nullptr) {
                openSession(*receiver);
            }
            if (receiver->session == nullptr) {
                continue;
            }
            netsnmp_pdu* pdu = notificationPdu(SNMP_MSG_TRAP2, notification, uptime);
            if (snmp_send(receiver->session, pdu) == 0) {
                // snmp_send returns 0 on failure and then leaves the PDU for the caller to free.
                snmp_free_pdu(pdu);
                receiver->lastError = std::string("the trap could not be sent: ") +
                                      snmp_api_errstring(snmp_errno);
                log_("snmp: " + receiver->key + ": " + receiver->lastError);
            } else {
                ++receiver->sent;
                receiver->lastError.clear();
                receiver->lastSuccess = std::chrono::system_clock::now();
            }
        } else if (queue_ != nullptr) {
            try {
                queue_->add(receiver->key, notification, receiver->inFlight);
            } catch (const StoreError& error) {
                log_("snmp: " + receiver->key + ": an inform could not be stored and is lost (" +
                     error.reason() + ")");
            }
        }
    }
    // Sends at once what was just stored for receivers with nothing in flight.
    pump();
}

void SnmpEngine::pump()
{
    if (queue_ == nullptr) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& receiver : receivers_) {
        // At most one inform per receiver is in flight, and a receiver waits until retryAt, whose
        // initial value is already past.
        if (receiver->settings.notify != SnmpNotify::Inform || receiver->inFlight != 0 ||
            now < receiver->retryAt) {
            continue;
        }
        sendInform(*receiver);
    }
}

void SnmpEngine::sendInform(Receiver& receiver)
{
    std::optional<QueuedInform> next;
    try {
        next = queue_->oldest(receiver.key);
    } catch (const StoreError& error) {
        log_("snmp: " + receiver.key + ": the informs cannot be read from the store (" +
             error.reason() + ")");
        // A store failure waits one backoff period without doubling it or counting an attempt.
        receiver.retryAt = std::chrono::steady_clock::now() + receiver.backoff;
        return;
    }
    if (!next) {
        return;
    }
    if (receiver.session == nullptr) {
        openSession(receiver);
    }
    const auto retryLater = [&] {
        ++receiver.attempts;
        receiver.retryAt = std::chrono::steady_clock::now() + receiver.backoff;
        // The backoff doubles up to informRetryMaxSeconds: with a cap of 60, the waits run 1, 2,
        // 4, 8, 16, 32, 60, 60 seconds.
        receiver.backoff = std::min(receiver.backoff * 2,
                                    std::chrono::seconds(settings_.informRetryMaxSeconds));
    };
    if (receiver.session == nullptr) {
        retryLater();
        return;
    }
    netsnmp_pdu* pdu = notificationPdu(SNMP_MSG_INFORM, next->notification,
                                       std::chrono::steady_clock::now() - started_);
    const int requestId = snmp_async_send(receiver.session, pdu, informAnswered, &receiver);
    if (requestId == 0) {
        snmp_free_pdu(pdu);
        retryLater();
        return;
    }
    // inFlight and requestId are set only once the send is accepted; informAnswered matches the
    // answer against requestId.
    receiver.inFlight = next->id;
    receiver.requestId = requestId;
}

int SnmpEngine::informAnswered(int operation, snmp_session*, int requestId, snmp_pdu* pdu,
                               void* magic)
{
    auto& receiver = *static_cast<Receiver*>(magic);
    SnmpEngine& engine = *receiver.engine;
    // A stale answer (another request ID), or one that comes when nothing is in flight, changes
    // nothing.
    if (engine.closing_ || requestId != receiver.requestId || receiver.inFlight == 0) {
        return 1;  // an inform on its way at the stop stays stored and goes at the next start
    }
    // Only a Response PDU counts as acknowledgement; a timeout or any other outcome is a failure.
    const bool acknowledged = operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE &&
                              pdu != nullptr && pdu->command == SNMP_MSG_RESPONSE;
    const std::int64_t delivered = receiver.inFlight;
    // Cleared before the store is touched, so the receiver is free for the next send whether or
    // not removal succeeds.
    receiver.inFlight = 0;
    receiver.requestId = 0;
    if (acknowledged) {
        try {
            engine.queue_->remove(receiver.key, delivered);
        } catch (const StoreError& error) {
            engine.log_("snmp: " + receiver.key + ": an acknowledged inform stays in the store (" +
                        error.reason() + ") and may be sent twice");
        }
        ++receiver.sent;
        receiver.lastError.clear();
        receiver.lastSuccess = std::chrono::system_clock::now();
        // Success resets the backoff to 1 second and clears retryAt, so the next stored inform
        // goes at the next pump.
        receiver.backoff = std::chrono::seconds(1);
        receiver.retryAt = {};
        if (receiver.failureTold) {
            receiver.failureTold = false;
            engine.log_("snmp: " + receiver.key + ": the receiver answers again");
        }
        return 1;
    }
    ++receiver.attempts;
    receiver.lastError = operation == NETSNMP_CALLBACK_OP_TIMED_OUT
                             ? "no acknowledgement"
                             : "the receiver refused the inform";
    if (!receiver.failureTold) {
        receiver.failureTold = true;
        engine.log_("snmp: " + receiver.key + ": an inform was not acknowledged; it is sent "
                                              "again until it is");
    }
    // The wait uses the current backoff and then doubles it, as retryLater does.
    receiver.retryAt = std::chrono::steady_clock::now() + receiver.backoff;
    receiver.backoff = std::min(receiver.backoff * 2,
                                std::chrono::seconds(engine.settings_.informRetryMaxSeconds));
    if (receiver.settings.version == 3 && receiver.session != nullptr) {
        // The receiver may have restarted as another engine: learn it again.
        snmp_close(receiver.session);
        receiver.session = nullptr;
    }
    return 1;
}

// Waits at most longest for a library socket or wakeFd to become readable. It then lets the
// library read or time out, runs its timers and the agent's delayed requests, and pumps informs
// whose retry time has come.
void SnmpEngine::runOnce(int wakeFd, std::chrono::milliseconds longest)
{
    netsnmp_large_fd_set readable;
    netsnmp_large_fd_set_init(&readable, FD_SETSIZE);
    NETSNMP_LARGE_FD_ZERO(&readable);
    int count = 0;
    timeval wait{};
    wait.tv_sec = static_cast<long>(longest.count() / 1000);
    // 2 500 ms becomes 2 s and 500 000 µs.
    wait.tv_usec = static_cast<long>(longest.count() % 1000 * 1000);
    int block = 0;
    snmp_select_info2(&count, &readable, &wait, &block);
    // block set means the library has no timer pending, so the full longest is used; a library
    // timeout longer than longest is cut back to it.
    if (block != 0 || wait.tv_sec * 1000 + wait.tv_usec / 1000 > longest.count()) {
        wait.tv_sec = static_cast<long>(longest.count() / 1000);
        wait.tv_usec = static_cast<long>(longest.count() % 1000 * 1000);
    }
    // wakeFd is added so that making it readable ends the wait early.
    NETSNMP_LARGE_FD_SET(wakeFd, &readable);
    count = std::max(count, wakeFd + 1);
    const int ready = netsnmp_large_fd_set_select(count, &readable, nullptr, nullptr, &wait);
    if (ready > 0) {
        snmp_read2(&readable);
    } else if (ready == 0) {
        snmp_timeout();
    }
    // The library's timers run here because they were set not to use SIGALRM.
    run_alarms();
    if (served_) {
        netsnmp_check_outstanding_agent_requests();
    }
    netsnmp_large_fd_set_cleanup(&readable);
    pump();
}

// Copies each receiver's counters for reporting, in configuration order; the pending flag means an
// inform awaits its answer.
std::vector<SnmpEngine::ReceiverState> SnmpEngine::receivers() const
{
    std::vector<ReceiverState> states;
    for (const auto& receiver : receivers_) {
        states.push_back({receiver->key, receiver->sent, receiver->attempts,
                          receiver->inFlight != 0, receiver->lastError, receiver->lastSuccess});
    }
    return states;
}
