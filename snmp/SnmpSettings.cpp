/*
 * Validates SNMP settings from the site file's JSON member, or from a one-unit run's options, into
 * an SnmpSettings. Any bad value throws SnmpSettingsError, which names the place of the offending
 * member or the option. SnmpMemberReader wraps one JSON object and turns each bad value into such
 * an error. readSnmpSettings reads the users before the receivers, so each version 3 receiver can
 * be matched to a user, and then checks how the agent, readers and receivers fit together. Both
 * sources share the checks on addresses, communities, names and ports.
 */
#include "snmp/SnmpSettings.h"

#include "snmp/PassPhrase.h"

#include <filesystem>
#include <set>
#include <stdexcept>

namespace {

// Reads one object of the member, naming each value's place in errors.
class SnmpMemberReader {
public:
    // The reader keeps references to the member and the object, so it must not outlive them.
    // `path` is the object's place within the member, and is empty for the member itself.
    SnmpMemberReader(const LocatedMember& member, const Json::Value& object, std::string path)
        : member_(member), object_(object), path_(std::move(path))
    {
    }

    // Joins the object's path and a member name: "" with "listen" gives "listen", and
    // "receivers[0]" with "address" gives "receivers[0].address".
    std::string pathOf(const std::string& name) const
    {
        return path_.empty() ? name : path_ + "." + name;
    }

    // An empty name places the error on the object itself; this is used when a member is missing
    // rather than wrong.
    [[noreturn]] void fail(const std::string& name, const std::string& problem) const
    {
        throw SnmpSettingsError(member_.placeOf(name.empty() ? path_ : pathOf(name)) + ": " +
                                problem);
    }

    bool has(const std::string& name) const { return object_.isMember(name); }
    const Json::Value& operator[](const std::string& name) const { return object_[name]; }

    // Any member not in `known` fails. The message lists the allowed names in the set's sorted
    // order, e.g. use "address", "community", "notify", "user", "version".
    void onlyKnown(const std::set<std::string>& known) const
    {
        for (const std::string& name : object_.getMemberNames()) {
            if (known.count(name) == 0) {
                std::string list;
                for (const std::string& each : known) {
                    list += (list.empty() ? "\"" : ", \"") + each + "\"";
                }
                fail(name, "unknown member; use " + list);
            }
        }
    }

    // The fallback is returned only when the member is absent. A member that is present but is not
    // a string, or is an empty string, fails instead.
    std::string text(const std::string& name, const std::string& fallback = "") const
    {
        if (!has(name)) {
            return fallback;
        }
        const Json::Value& value = object_[name];
        if (!value.isString() || value.asString().empty()) {
            fail(name, "must be a non-empty text");
        }
        return value.asString();
    }

    // An absent member gives the fallback. A present value must be an integer within
    // lowest..highest inclusive, so 0 fails against a range of 1 to 1000000, and 1.5 fails even
    // though it lies within the range.
    long number(const std::string& name, long fallback, long lowest, long highest) const
    {
        if (!has(name)) {
            return fallback;
        }
        const Json::Value& value = object_[name];
        if (!value.isIntegral() || value.asLargestInt() < lowest || value.asLargestInt() > highest) {
            fail(name, "must be a whole number from " + std::to_string(lowest) + " to " +
                           std::to_string(highest));
        }
        return static_cast<long>(value.asLargestInt());
    }

    // A pass phrase from "<prefix>File" or "<prefix>Env" (exactly one).
    std::string passPhrase(const std::string& prefix, const std::string& baseDirectory) const
    {
        const std::string fileName = prefix + "File";
        const std::string envName = prefix + "Env";
        // The two are equal when both or neither are given. With both, the error is placed on the
        // Env member; with neither, it is placed on the user object itself.
        if (has(fileName) == has(envName)) {
            fail(has(fileName) ? envName : "",
                 "give the " + prefix + " pass phrase by either \"" + fileName + "\" or \"" +
                     envName + "\" (exactly one)");
        }
        if (has(fileName)) {
            std::filesystem::path path = text(fileName);
            // A relative file name is joined to baseDirectory, which is the site file's directory
            // as snmpSettingsOfSite passes it.
            if (path.is_relative()) {
                path = std::filesystem::path(baseDirectory) / path;
            }
            return passPhraseFromFile(path.string(), member_.placeOf(pathOf(fileName)));
        }
        return passPhraseFromVariable(text(envName), member_.placeOf(pathOf(envName)));
    }

private:
    const LocatedMember& member_;
    const Json::Value& object_;
    std::string path_;
};

// Community names go into the agent's configuration as one word.
bool usableCommunity(const std::string& community)
{
    // Rejects every byte at or below 0x20 (control characters and space) or at or above 0x7f (DEL
    // and all non-ASCII bytes), plus quotes, backslash and '#', so the name stays one plain word.
    if (community.empty() || community.size() > 32) {
        return false;
    }
    for (unsigned char c : community) {
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#') {
            return false;
        }
    }
    return true;
}

// The site file's checks and the --snmp-community check share this text, so both give the same
// message.
const char* kCommunityRule = "a community is 1 to 32 printable characters without spaces, "
                             "quotes, backslashes or '#'";

// Allows 1 to 32 characters, each an ASCII letter, digit, '-', '_' or '.'. findUser compares names
// exactly, so case matters.
bool usableUserName(const std::string& name)
{
    if (name.empty() || name.size() > 32) {
        return false;
    }
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') {
            return false;
        }
    }
    return true;
}

// This check applies to unbracketed hosts only. An underscore or a ':' fails, and so does a host
// longer than 253 characters.
bool hostCharacters(const std::string& host)
{
    if (host.empty() || host.size() > 253) {
        return false;
    }
    for (unsigned char c : host) {
        if (!std::isalnum(c) && c != '.' && c != '-') {
            return false;
        }
    }
    return true;
}

// The five-digit cap keeps std::stoi within int range. "99999" passes the cap and is then refused
// by the range check, while "0162" reads as 162.
int portNumber(const std::string& text)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("the port must be a number from 1 to 65535");
    }
    const int port = std::stoi(text);
    if (port < 1 || port > 65535) {
        throw std::invalid_argument("the port must be a number from 1 to 65535");
    }
    return port;
}

ListenAddress agentAddress(const std::string& text)
{
    ListenAddress address = parseListenAddress(text);
    // A parsed port of 0 is refused, so the built-in agent always listens on a stated port.
    if (address.port == 0) {
        throw std::invalid_argument("the agent needs a fixed port (161 is SNMP's own; a port "
                                    "above 1023 needs no privileges)");
    }
    return address;
}

// Reads one entry of "receivers". `settings` must already hold every user, because a version 3
// receiver names one of them.
SnmpReceiver readReceiver(const LocatedMember& member, const Json::Value& value,
                          const std::string& path, const SnmpSettings& settings)
{
    if (!value.isObject()) {
        throw SnmpSettingsError(member.placeOf(path) +
                                ": a receiver must be an object with \"address\"");
    }
    const SnmpMemberReader reader(member, value, path);
    reader.onlyKnown({"address", "notify", "version", "community", "user"});
    if (!reader.has("address")) {
        reader.fail("", "\"address\" is missing (HOST, HOST:PORT or [IPv6]:PORT)");
    }
    SnmpReceiver receiver;
    try {
        // The std::invalid_argument thrown by parseReceiverAddress becomes an error placed on this
        // receiver's "address".
        receiver = parseReceiverAddress(reader.text("address"));
    } catch (const std::invalid_argument& error) {
        reader.fail("address", error.what());
    }
    // An omitted notify means a trap and an omitted version means "2c", so {"address": "h",
    // "community": "c"} is a v2c trap receiver on port 162.
    const std::string notify = reader.text("notify", "trap");
    if (notify != "trap" && notify != "inform") {
        reader.fail("notify", "must be \"trap\" or \"inform\"");
    }
    receiver.notify = notify == "inform" ? SnmpNotify::Inform : SnmpNotify::Trap;
    const std::string version = reader.text("version", "2c");
    if (version != "2c" && version != "3") {
        reader.fail("version", "must be \"2c\" or \"3\"");
    }
    receiver.version = version == "3" ? 3 : 2;
    if (receiver.version == 2) {
        if (reader.has("user")) {
            reader.fail("user", "a user is for version \"3\"; version \"2c\" sends a community");
        }
        if (!reader.has("community")) {
            reader.fail("", "a version \"2c\" receiver needs \"community\"");
        }
        receiver.community = reader.text("community");
        if (!usableCommunity(receiver.community)) {
            reader.fail("community", kCommunityRule);
        }
    } else {
        if (reader.has("community")) {
            reader.fail("community", "a community is for version \"2c\"; version \"3\" sends "
                                     "as a user");
        }
        // A version 3 receiver must be an inform; a v3 trap is refused rather than turned into an
        // inform.
        if (receiver.notify == SnmpNotify::Trap) {
            reader.fail("notify", "SNMPv3 notifications are sent as informs: give \"inform\" "
                                  "(or version \"2c\" for traps)");
        }
        // text returns "" when "user" is absent, which is how a missing user reaches the empty
        // check below.
        receiver.user = reader.text("user");
        if (receiver.user.empty()) {
            reader.fail("", "a version \"3\" receiver needs \"user\", one of \"users\"");
        }
        // readSnmpSettings reads users before receivers, so this lookup sees every user whatever
        // the order of the JSON members.
        if (settings.findUser(receiver.user) == nullptr) {
            reader.fail("user", "no user \"" + receiver.user + "\" in \"users\"");
        }
    }
    return receiver;
}

}  // namespace

std::string SnmpReceiver::peerName() const
{
    return (ipv6 ? "udp6:[" + host + "]" : "udp:" + host) + ":" + std::to_string(port);
}

std::string SnmpReceiver::key() const
{
    const std::string address = (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    return std::string(notify == SnmpNotify::Inform ? "inform" : "trap") +
           (version == 3 ? " v3 " + user + "@" : " v2c ") + address;
}

// Returns true at the first inform receiver; with no receivers it returns false.
bool SnmpSettings::sendsInforms() const
{
    for (const SnmpReceiver& receiver : receivers) {
        if (receiver.notify == SnmpNotify::Inform) {
            return true;
        }
    }
    return false;
}

// The returned pointer points into `users` and is valid only until that vector changes. Names must
// match exactly, including case.
const SnmpUser* SnmpSettings::findUser(const std::string& name) const
{
    for (const SnmpUser& user : users) {
        if (user.name == name) {
            return &user;
        }
    }
    return nullptr;
}

SnmpReceiver parseReceiverAddress(const std::string& text)
{
    const char* forms = "give HOST, HOST:PORT, [IPv6] or [IPv6]:PORT";
    SnmpReceiver receiver;
    std::string portText;
    // Bracketed form: "[::1]:1162" gives close 4, host "::1" and port text "1162". "[]" (close 1),
    // a missing ']', or anything other than ':' after ']' is refused.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close == 1 ||
            (close + 1 < text.size() && text[close + 1] != ':')) {
            throw std::invalid_argument(std::string("\"") + text + "\" is no address; " + forms);
        }
        receiver.host = text.substr(1, close - 1);
        receiver.ipv6 = true;
        // Only hex digits, ':' and '.' are allowed between the brackets, so a host name cannot be
        // bracketed.
        if (receiver.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
            throw std::invalid_argument("\"" + receiver.host + "\" is no IPv6 address");
        }
        if (close + 1 < text.size()) {
            // close + 2 skips past "]:"; an input of "[::1]:" leaves empty port text, which is
            // refused.
            portText = text.substr(close + 2);
            if (portText.empty()) {
                throw std::invalid_argument(std::string("\"") + text + "\" has no port after ':'; " +
                                            forms);
            }
        }
    } else {
        const auto colon = text.find(':');
        // Two or more colons without brackets mean an unbracketed IPv6 address; the message shows
        // the bracketed spelling to use.
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
            throw std::invalid_argument("an IPv6 address is written in brackets: [" + text + "]");
        }
        // With no colon, substr(0, npos) takes the whole text as the host.
        receiver.host = text.substr(0, colon);
        if (colon != std::string::npos) {
            portText = text.substr(colon + 1);
            if (portText.empty()) {
                throw std::invalid_argument(std::string("\"") + text + "\" has no port after ':'; " +
                                            forms);
            }
        }
        if (!hostCharacters(receiver.host)) {
            throw std::invalid_argument(std::string("\"") + text + "\" is no host name or address; " +
                                        forms);
        }
    }
    // When no port is written, the SnmpReceiver default of 162 stays.
    if (!portText.empty()) {
        receiver.port = portNumber(portText);
    }
    return receiver;
}

SnmpSettings readSnmpSettings(const LocatedMember& member, const std::string& baseDirectory)
{
    if (!member.value.isObject()) {
        throw SnmpSettingsError(member.placeOf("") +
                                ": must be an object with \"listen\", \"agentx\" or \"receivers\"");
    }
    const SnmpMemberReader reader(member, member.value, "");
    // Members are checked against this list before any is read, so a misspelled member is reported
    // by name and is never ignored.
    reader.onlyKnown({"listen", "agentx", "communities", "users", "receivers", "informQueueLimit",
                      "informRetryMaxSeconds", "maxRepetitions"});
    SnmpSettings settings;
    // This conflict is reported on "agentx" before either address is parsed.
    if (reader.has("listen") && reader.has("agentx")) {
        reader.fail("agentx", "give either \"listen\" (an agent of its own) or \"agentx\" (a "
                              "subagent of the system's snmpd), not both");
    }
    if (reader.has("listen")) {
        try {
            settings.listen = agentAddress(reader.text("listen"));
        } catch (const std::invalid_argument& error) {
            reader.fail("listen", error.what());
        }
    }
    // An absent "agentx" leaves the socket empty, which means not a subagent; if present, it must
    // be non-empty text.
    settings.agentx = reader.text("agentx");

    // Communities are checked in order, and the first bad one is reported at its index, e.g.
    // "communities[2]".
    if (reader.has("communities")) {
        const Json::Value& list = reader["communities"];
        if (!list.isArray()) {
            reader.fail("communities", "must be a list of community names");
        }
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            const std::string path = "communities[" + std::to_string(i) + "]";
            if (!list[i].isString() || !usableCommunity(list[i].asString())) {
                throw SnmpSettingsError(member.placeOf(path) + ": " + kCommunityRule);
            }
            settings.communities.push_back(list[i].asString());
        }
    }
    if (reader.has("users")) {
        const Json::Value& list = reader["users"];
        if (!list.isArray()) {
            reader.fail("users", "must be a list of users");
        }
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            const std::string path = "users[" + std::to_string(i) + "]";
            if (!list[i].isObject()) {
                throw SnmpSettingsError(member.placeOf(path) +
                                        ": a user must be an object with \"name\"");
            }
            const SnmpMemberReader user(member, list[i], path);
            // Pass phrases written into the file are refused by name before onlyKnown runs, so the
            // message says where they belong instead of only "unknown member".
            for (const std::string& name : list[i].getMemberNames()) {
                if (name == "authPass" || name == "privPass" || name == "password") {
                    user.fail(name, "a pass phrase is not written in the site file; put it in a "
                                    "file named by \"authPassFile\" / \"privPassFile\" or a "
                                    "variable named by \"authPassEnv\" / \"privPassEnv\"");
                }
            }
            user.onlyKnown({"name", "authPassFile", "authPassEnv", "privPassFile", "privPassEnv"});
            SnmpUser entry;
            entry.name = user.text("name");
            if (!usableUserName(entry.name)) {
                user.fail("name", "a user name is 1 to 32 letters, digits, '-', '_' or '.'");
            }
            // findUser searches only the users accepted so far, so of two entries with the same
            // name, the second is reported.
            if (settings.findUser(entry.name) != nullptr) {
                user.fail("name", "user \"" + entry.name + "\" is named twice");
            }
            // Both pass phrases are required, and each must come from exactly one of its File or
            // Env members.
            entry.authPassPhrase = user.passPhrase("authPass", baseDirectory);
            entry.privPassPhrase = user.passPhrase("privPass", baseDirectory);
            settings.users.push_back(std::move(entry));
        }
    }
    if (reader.has("receivers")) {
        const Json::Value& list = reader["receivers"];
        if (!list.isArray()) {
            reader.fail("receivers", "must be a list of receivers");
        }
        // Duplicates are detected by key(), and the error is placed at the later entry's index.
        std::set<std::string> keys;
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            const std::string path = "receivers[" + std::to_string(i) + "]";
            SnmpReceiver receiver = readReceiver(member, list[i], path, settings);
            if (!keys.insert(receiver.key()).second) {
                throw SnmpSettingsError(member.placeOf(path) + ": the same receiver (" +
                                        receiver.key() + ") is named twice");
            }
            settings.receivers.push_back(std::move(receiver));
        }
    }
    // The cross checks run after every list has been read. An agent of its own needs at least one
    // reader, the settings must serve or notify, and a subagent may not name readers of its own.
    if (settings.listen && settings.communities.empty() && settings.users.empty()) {
        reader.fail("listen",
                    "nobody may read the agent: give \"communities\" (SNMPv2c) or \"users\" "
                    "(SNMPv3)");
    }
    if (!settings.serves() && settings.receivers.empty()) {
        reader.fail("", "neither serves (\"listen\", \"agentx\") nor notifies (\"receivers\")");
    }
    if (!settings.agentx.empty() && (!settings.communities.empty() || !settings.users.empty())) {
        // The error points at "communities" if that member is present, otherwise at "users".
        reader.fail(reader.has("communities") ? "communities" : "users",
                    "a subagent's readers are those of the system's snmpd: give \"communities\" "
                    "and \"users\" only with \"listen\"");
    }
    // The limits are read last, with defaults of 10000, 60 and 100; for example, "maxRepetitions":
    // 0 fails as outside 1 to 1000.
    settings.informQueueLimit = reader.number("informQueueLimit", 10000, 1, 1000000);
    settings.informRetryMaxSeconds =
        static_cast<int>(reader.number("informRetryMaxSeconds", 60, 1, 3600));
    settings.maxRepetitions = static_cast<int>(reader.number("maxRepetitions", 100, 1, 1000));
    return settings;
}

// Options produce only SNMPv2c settings. One community serves as the agent's read community and as
// every receiver's community, and no users are created.
SnmpSettings snmpSettingsFromOptions(const SnmpOptions& options)
{
    SnmpSettings settings;
    if (!options.listen.empty() && !options.agentx.empty()) {
        throw SnmpSettingsError("--snmp-agentx: give either --snmp or --snmp-agentx, not both");
    }
    if (!options.listen.empty()) {
        try {
            settings.listen = agentAddress(options.listen);
        } catch (const std::invalid_argument& error) {
            throw SnmpSettingsError(std::string("--snmp: ") + error.what());
        }
    }
    settings.agentx = options.agentx;
    // A subagent alone (--snmp-agentx) needs no community, because its readers are those of snmpd.
    // An agent of its own or any receiver does need one.
    const bool needsCommunity = !options.listen.empty() || !options.traps.empty() ||
                                !options.informs.empty();
    if (needsCommunity && options.community.empty()) {
        // The message names the first of --snmp, --snmp-trap and --snmp-inform that was given.
        throw SnmpSettingsError(std::string(!options.listen.empty() ? "--snmp"
                                            : !options.traps.empty() ? "--snmp-trap"
                                                                     : "--snmp-inform") +
                                " needs --snmp-community NAME (SNMPv2c)");
    }
    if (!options.community.empty() && !usableCommunity(options.community)) {
        throw SnmpSettingsError(std::string("--snmp-community: ") + kCommunityRule);
    }
    // The community becomes a read community only for the built-in agent; with --snmp-agentx, only
    // the receivers use it.
    if (!options.listen.empty()) {
        settings.communities.push_back(options.community);
    }
    // Each address keeps the default version 2 from SnmpReceiver. Unlike in the site file,
    // duplicate receivers are not checked here.
    const auto addReceivers = [&](const std::vector<std::string>& addresses, SnmpNotify notify,
                                  const char* option) {
        for (const std::string& address : addresses) {
            SnmpReceiver receiver;
            try {
                receiver = parseReceiverAddress(address);
            } catch (const std::invalid_argument& error) {
                throw SnmpSettingsError(std::string(option) + ": " + error.what());
            }
            receiver.notify = notify;
            receiver.community = options.community;
            settings.receivers.push_back(receiver);
        }
    };
    // Traps are added before informs, so `receivers` keeps that order.
    addReceivers(options.traps, SnmpNotify::Trap, "--snmp-trap");
    addReceivers(options.informs, SnmpNotify::Inform, "--snmp-inform");
    return settings;
}
