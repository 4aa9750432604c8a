/*
 * Reads the sink's JSON configuration into IngestSettings and turns each broker's base topics into
 * topic filters. readIngestSettings parses the whole file strictly, with comments allowed, and
 * then walks it from the top down: the root members, then each broker's URL and credentials, its
 * sites and its extra subscribe patterns. Every check goes through one IngestLocator built from
 * the path and the raw text. The locator maps a JSON value's start offset to a line number and
 * throws InputError, so the first problem found ends the read. Site names must be unique across
 * the whole file, and base topics must be unique within one broker. ingestFilters reads only
 * basePatterns, so it relies on readIngestSettings having filled them.
 */
#include "ingest/IngestSettings.h"

#include "host/StrictJson.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// Where a value is in the file, for messages: "ingest.json:12: brokers[0].url: ...".
class IngestLocator {
public:
    // The raw text is kept so that fail can count the newlines in front of a value.
    IngestLocator(std::string path, std::string content)
        : path_(std::move(path)), content_(std::move(content))
    {
    }

    [[noreturn]] void fail(const Json::Value& value, const std::string& member,
                           const std::string& what) const
    {
        const auto offset = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(
            value.getOffsetStart(), 0, static_cast<std::ptrdiff_t>(content_.size())));
        const auto line = std::count(content_.begin(), content_.begin() + offset, '\n') + 1;
        // With an empty member the message has no member part, as in "ingest.json:1: must be an
        // object".
        throw InputError(path_ + ":" + std::to_string(line) + ": " +
                         (member.empty() ? "" : member + ": ") + what);
    }

    // Fails when the value is not an object, or on the first member that is not in `known`. The
    // known names are listed in the set's sorted order.
    void onlyKnown(const Json::Value& object, const std::string& where,
                   const std::set<std::string>& known) const
    {
        if (!object.isObject()) {
            fail(object, where, "must be an object");
        }
        for (const std::string& name : object.getMemberNames()) {
            if (known.count(name) == 0) {
                std::string list;
                for (const std::string& each : known) list += (list.empty() ? "\"" : ", \"") + each + "\"";
                // The error points at the unknown member's own value, so the line reported is
                // where that member stands.
                fail(object[name], (where.empty() ? "" : where + ".") + name,
                     "unknown member (known: " + list + "\")");
            }
        }
    }

    // `where` and `name` are joined with a dot unless `where` is empty, which gives
    // "brokers[0].url". An absent optional member yields `fallback`. A member that is present must
    // be a non-empty string even when it is optional, so "" cannot stand in for leaving it out.
    std::string text(const Json::Value& object, const std::string& where, const std::string& name,
                     bool required, const std::string& fallback = "") const
    {
        const std::string member = (where.empty() ? "" : where + ".") + name;
        if (!object.isMember(name)) {
            if (required) fail(object, member, "is missing");
            return fallback;
        }
        const Json::Value& value = object[name];
        if (!value.isString() || value.asString().empty()) {
            fail(value, member, "must be a non-empty text");
        }
        return value.asString();
    }

    // Takes no `where`, so the message names the member alone; it is used only for root members.
    // The range is inclusive: with 5..65535, a keepAlive of 4 fails and 30 is returned. The range
    // fits in int, so the cast keeps the value.
    int number(const Json::Value& object, const std::string& name, int lowest, int highest,
               int fallback) const
    {
        if (!object.isMember(name)) {
            return fallback;
        }
        const Json::Value& value = object[name];
        if (!value.isIntegral() || value.asLargestInt() < lowest || value.asLargestInt() > highest) {
            fail(value, name,
                 "must be a whole number from " + std::to_string(lowest) + " to " +
                     std::to_string(highest));
        }
        return static_cast<int>(value.asLargestInt());
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string content_;
};

// True only for a non-empty text of letters, digits, '-' and '_'. The cast to unsigned char keeps
// bytes above 127, such as UTF-8, out of isalnum's undefined range.
bool isSafeSegment(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

BrokerEndpoint endpointOf(const IngestLocator& locator, const Json::Value& value,
                          const std::string& member, const std::string& url)
{
    const std::string scheme = "mqtt://";
    if (url.rfind(scheme, 0) != 0) {
        locator.fail(value, member,
                     "broker URL \"" + url + "\": write mqtt://HOST[:PORT] (the sink speaks "
                     "plain MQTT; reach a TLS broker through a bridge on the sink's machine)");
    }
    BrokerEndpoint endpoint;
    endpoint.text = url;
    std::string rest = url.substr(scheme.size());
    // Only one trailing '/' is dropped; any further path makes the host check below fail.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string port;
    // A bracketed host is an IPv6 address, whose colons would confuse the last-colon split below.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) locator.fail(value, member, "broker URL \"" + url + "\": no ']'");
        endpoint.host = rest.substr(1, close - 1);
        // "[::1]" alone has no port. Anything after ']' must start with ':'.
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') locator.fail(value, member, "broker URL \"" + url + "\": ':' after ']'");
            port = rest.substr(close + 2);
        }
    } else {
        // Without brackets the last ':' splits host from port. With no ':' at all, substr(0, npos)
        // keeps the whole rest as the host.
        const auto colon = rest.rfind(':');
        endpoint.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (endpoint.host.empty() || endpoint.host.find_first_of("/@?#") != std::string::npos) {
        locator.fail(value, member, "broker URL \"" + url + "\": write mqtt://HOST[:PORT]");
    }
    if (!port.empty()) {
        // The size and digit checks run before stoi, so stoi always sees at most five plain digits
        // and cannot overflow or stop early. For example, "0" and "70000" fail, while "1883"
        // passes.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(port) < 1 || std::stoi(port) > 65535) {
            locator.fail(value, member,
                         "broker URL \"" + url + "\": the port must be a number from 1 to 65535");
        }
        endpoint.port = std::stoi(port);
    }
    return endpoint;
}

// Expects a non-empty `base`, because front() and back() are read at once. Every caller passes a
// text already checked as non-empty, or a default built from a name. '#' is never accepted; '+' is
// accepted only when `wildcards` is set, which is the case for subscribe patterns.
void checkBase(const IngestLocator& locator, const Json::Value& value, const std::string& member,
               const std::string& base, bool wildcards)
{
    if (base.front() == '/' || base.back() == '/') {
        locator.fail(value, member, "must not begin or end with '/'");
    }
    if (base.find('#') != std::string::npos ||
        (!wildcards && base.find('+') != std::string::npos)) {
        locator.fail(value, member,
                     wildcards ? "may hold '+' for a whole level, not '#'"
                               : "a site's base topic cannot hold '+' or '#'");
    }
}

// Only the first line of the file is used. A missing or unreadable file, or an empty first line,
// fails. A trailing '\r' is dropped so that a file with CRLF line ends gives the same secret.
std::string readSecret(const IngestLocator& locator, const Json::Value& value,
                       const std::string& member, const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line) || line.empty()) {
        locator.fail(value, member,
                     "cannot read the password file \"" + path +
                         "\"; check that it exists and that this user may read it");
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

// A syntax error is reported before any member check, using readStrictJson's own location text
// after the path. Only a file that parses is checked member by member, and the checks stop at the
// first failure.
IngestSettings readIngestSettings(const std::string& path)
{
    std::ifstream file(path);
    if (!file) {
        throw InputError(path + ": cannot read the configuration file");
    }
    std::stringstream content;
    content << file.rdbuf();
    Json::Value root;
    if (const auto error = readStrictJson(content.str(), root, JsonComments::Allowed)) {
        throw InputError(path + ":" + error->located());
    }
    const IngestLocator locator(path, content.str());
    // Relative password files are resolved against the configuration file's folder, not the
    // working directory. A bare file name gives an empty folder, which leaves the path relative to
    // the working directory.
    const std::string directory = std::filesystem::path(path).parent_path().string();
    locator.onlyKnown(root, "", {"database", "clientId", "keepAlive", "batch", "brokers"});

    IngestSettings settings;
    settings.path = path;
    settings.database = locator.text(root, "", "database", true);
    // The fallback is IngestSettings' own default, so leaving clientId out keeps that default.
    settings.clientId = locator.text(root, "", "clientId", false, settings.clientId);
    // An MQTT string carries a two-byte length, so a longer client ID could not be encoded in
    // CONNECT.
    if (settings.clientId.size() > 65535) {
        locator.fail(root["clientId"], "clientId", "too long");
    }
    // keepAlive ranges from 5 to 65535 with a default of 30; batch ranges from 1 to 100000 with a
    // default of 500.
    settings.keepAliveSeconds = locator.number(root, "keepAlive", 5, 65535, 30);
    settings.batch = locator.number(root, "batch", 1, 100000, 500);
    const Json::Value& brokers = root["brokers"];
    if (!brokers.isArray() || brokers.empty()) {
        locator.fail(root.isMember("brokers") ? brokers : root, "brokers",
                     "must be a list of at least one broker");
    }
    // Shared by every broker, so one site name may appear only once in the whole file, even under
    // different brokers.
    std::set<std::string> siteNames;
    for (Json::ArrayIndex i = 0; i < brokers.size(); ++i) {
        const Json::Value& entry = brokers[i];
        const std::string where = "brokers[" + std::to_string(i) + "]";
        locator.onlyKnown(entry, where, {"url", "user", "passwordFile", "subscribe", "sites"});
        IngestBroker broker;
        broker.endpoint = endpointOf(locator, entry["url"], where + ".url",
                                     locator.text(entry, where, "url", true));
        broker.user = locator.text(entry, where, "user", false);
        // A user may be given without a password file, but a password file needs a user.
        if (entry.isMember("passwordFile")) {
            if (broker.user.empty()) locator.fail(entry, where + ".user", "a password needs a user name");
            std::string secretPath = locator.text(entry, where, "passwordFile", true);
            if (!std::filesystem::path(secretPath).is_absolute()) {
                secretPath = (std::filesystem::path(directory) / secretPath).string();
            }
            broker.password = readSecret(locator, entry["passwordFile"], where + ".passwordFile",
                                         secretPath);
        }
        const Json::Value& sites = entry["sites"];
        if (!sites.isArray() || sites.empty()) {
            locator.fail(entry.isMember("sites") ? sites : entry, where + ".sites",
                         "must be a list of at least one site");
        }
        for (Json::ArrayIndex j = 0; j < sites.size(); ++j) {
            const std::string siteWhere = where + ".sites[" + std::to_string(j) + "]";
            const Json::Value& site = sites[j];
            locator.onlyKnown(site, siteWhere, {"name", "baseTopic"});
            const std::string name = locator.text(site, siteWhere, "name", true);
            // `second` is false when the name was already inserted by an earlier site, in this
            // broker or in another one.
            if (!siteNames.insert(name).second) {
                locator.fail(site["name"], siteWhere + ".name",
                             "site \"" + name + "\" is listed twice; each site once");
            }
            // Without baseTopic, the default base is the name under a fixed first level. The name
            // must therefore be one safe topic level: "room-2" passes, while "room 2" or "a/b"
            // fail here.
            if (!site.isMember("baseTopic") && !isSafeSegment(name)) {
                locator.fail(site["name"], siteWhere + ".baseTopic",
                             "\"" + name + "\" is not one topic level: give the site's base topic");
            }
            const std::string base = locator.text(site, siteWhere, "baseTopic", false, "quorlax/" + name);
            // When baseTopic is absent, the error points at the site object.
            checkBase(locator, site.isMember("baseTopic") ? site["baseTopic"] : site,
                      siteWhere + ".baseTopic", base, false);
            // `sites` is keyed by base topic, so two sites of one broker cannot share a base.
            // Separate brokers may use the same base.
            if (!broker.sites.emplace(base, name).second) {
                locator.fail(site, siteWhere + ".baseTopic",
                             "base topic " + base + " is another site's already");
            }
            // Site bases come first, then the subscribe patterns, in file order; ingestFilters
            // keeps that order.
            broker.basePatterns.push_back(base);
        }
        // subscribe is optional. Its patterns may hold '+' levels and only add filters; they never
        // add sites.
        if (entry.isMember("subscribe")) {
            const Json::Value& patterns = entry["subscribe"];
            // A list that is present but empty is accepted and adds nothing.
            if (!patterns.isArray()) locator.fail(patterns, where + ".subscribe", "must be a list of base topics");
            for (Json::ArrayIndex j = 0; j < patterns.size(); ++j) {
                const std::string member = where + ".subscribe[" + std::to_string(j) + "]";
                if (!patterns[j].isString() || patterns[j].asString().empty()) {
                    locator.fail(patterns[j], member, "must be a non-empty text");
                }
                checkBase(locator, patterns[j], member, patterns[j].asString(), true);
                broker.basePatterns.push_back(patterns[j].asString());
            }
        }
        settings.brokers.push_back(std::move(broker));
    }
    return settings;
}

// Each base gives two filters. For example, base "x/room-2" gives "x/room-2/units/+/readings" and
// "x/room-2/units/+/events". A filter already produced by an earlier base is skipped, so the first
// occurrence decides the order.
std::vector<std::string> ingestFilters(const IngestBroker& broker)
{
    std::vector<std::string> filters;
    for (const std::string& base : broker.basePatterns) {
        for (const char* leaf : {"/units/+/readings", "/units/+/events"}) {
            const std::string filter = base + leaf;
            if (std::find(filters.begin(), filters.end(), filter) == filters.end()) {
                filters.push_back(filter);
            }
        }
    }
    return filters;
}
