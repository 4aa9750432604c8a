/*
 * Turns the site file's webhook list, or one command-line URL, into WebhookSettings, and rejects
 * what cannot be used with an InputError that names the place. Each list entry is wrapped in a
 * WebhookEntry that builds places such as [2].url through LocatedMember. readEntry checks member
 * names against a fixed set, checks the URL, resolves file paths against the base directory, reads
 * the token file and checks that numbers are in range. readWebhookSettings also rejects a URL
 * given twice, because queues are kept under their URL.
 */
#include "webhook/WebhookSettings.h"

#include "site/SecretFile.h"
#include "wire/HostError.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

// Any other member name, a misspelling for instance, is an error and is not quietly ignored.
const std::set<std::string> kWebhookMembers = {"url",
                                               "caFile",
                                               "tokenFile",
                                               "queueLimit",
                                               "timeoutSeconds",
                                               "retryMinSeconds",
                                               "retryMaxSeconds",
                                               "changeReports"};

// One entry of the list, read member by member; errors say where.
class WebhookEntry {
public:
    WebhookEntry(const LocatedMember& member, Json::ArrayIndex index)
        : member_(member), path_("[" + std::to_string(index) + "]"), object_(member.value[index])
    {
    }

    std::string place(const std::string& name) const
    {
        // An empty name places the entry itself, such as [0]; a name gives [0].queueLimit.
        return member_.placeOf(path_ + (name.empty() ? "" : "." + name));
    }

    [[noreturn]] void fail(const std::string& name, const std::string& problem) const
    {
        throw InputError(place(name) + ": " + problem);
    }

    const Json::Value& object() const { return object_; }
    bool has(const std::string& name) const { return object_.isMember(name); }

    std::string text(const std::string& name) const
    {
        if (!has(name)) {
            return {};
        }
        const Json::Value& value = object_[name];
        // An empty string is rejected, so an empty result from text() always means the member is
        // absent.
        if (!value.isString() || value.asString().empty()) {
            fail(name, "must be a non-empty text");
        }
        return value.asString();
    }

    long wholeNumber(const std::string& name, long fallback, long lowest, long highest) const
    {
        if (!has(name)) {
            return fallback;
        }
        const Json::Value& value = object_[name];
        // isIntegral turns 5.5 away. The bounds are checked on the 64-bit value before it is
        // narrowed to long.
        if (!value.isIntegral() || value.asLargestInt() < lowest ||
            value.asLargestInt() > highest) {
            fail(name, "must be a whole number from " + std::to_string(lowest) + " to " +
                           std::to_string(highest));
        }
        return static_cast<long>(value.asLargestInt());
    }

    double seconds(const std::string& name, double fallback, double lowest, double highest) const
    {
        if (!has(name)) {
            return fallback;
        }
        const Json::Value& value = object_[name];
        // isfinite turns away values that are not finite before the range checks.
        if (!value.isNumeric() || !std::isfinite(value.asDouble()) || value.asDouble() < lowest ||
            value.asDouble() > highest) {
            std::string range = std::to_string(lowest);
            // lowest is printed without trailing zeros: 0.01 gives "0.010000", then "0.01"; a
            // whole 1 gives "1." and then "1". highest is printed as a whole number, so 600 reads
            // "600".
            range = range.substr(0, range.find_last_not_of('0') + 1);
            if (range.back() == '.')
                range.pop_back();
            fail(name, "must be a number of seconds from " + range + " to " +
                           std::to_string(static_cast<long>(highest)));
        }
        return value.asDouble();
    }

    bool flag(const std::string& name, bool fallback) const
    {
        if (!has(name)) {
            return fallback;
        }
        if (!object_[name].isBool()) {
            fail(name, "must be true or false");
        }
        return object_[name].asBool();
    }

private:
    const LocatedMember& member_;
    std::string path_;
    const Json::Value& object_;
};

// The reason a URL cannot be posted to, or empty when it can. `tokenName`
// names where a token is given instead of a password in the URL.
std::string urlProblem(const std::string& url, const std::string& tokenName)
{
    const auto scheme = url.find("://");
    const std::string name = scheme == std::string::npos ? "" : url.substr(0, scheme);
    if (name != "http" && name != "https") {
        return "\"" + url +
               "\" is not a webhook URL: write http://HOST[:PORT]/PATH or "
               "https://HOST[:PORT]/PATH";
    }
    const std::string rest = url.substr(scheme + 3);
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.front() == ':') {
        return "\"" + url + "\" names no host";
    }
    if (authority.find('@') != std::string::npos) {
        return "a user or password is not written in the URL; put a bearer token in the file "
               "named by " +
               tokenName;
    }
    // Checks the whole URL, path and query included, not just the host.
    for (const unsigned char c : url) {
        if (c <= ' ' || c == 0x7f) {
            return "the URL holds a space or a control character; write it percent-encoded";
        }
    }
    if (url.find('#') != std::string::npos) {
        return "the URL holds a fragment ('#'), which is never sent; leave it out";
    }
    return {};
}

bool isHttps(const std::string& url)
{
    // Matches only the lowercase prefix, the same spelling urlProblem accepts.
    return url.compare(0, 8, "https://") == 0;
}

std::string fromDirectory(const std::string& path, const std::string& baseDirectory)
{
    // An empty path stays empty, so an absent caFile stays absent. Example: base /etc/site with
    // ca.pem gives /etc/site/ca.pem.
    if (path.empty() || std::filesystem::path(path).is_absolute()) {
        return path;
    }
    return (std::filesystem::path(baseDirectory) / path).string();
}

// The token file's first line. The token itself never appears in an error.
std::string readToken(const std::string& path, const std::string& where)
{
    const std::optional<std::string> line = secretFileLine(path);
    // No line at all, nullopt, is reported as a file that cannot be read.
    if (!line) {
        throw InputError(where + ": cannot read the token file \"" + path +
                         "\"; check that it exists and that this user may read it");
    }
    const std::string& token = *line;
    if (token.empty()) {
        throw InputError(where + ": the token file \"" + path +
                         "\" is empty; write the token on its first line");
    }
    for (const unsigned char c : token) {
        // It goes into a header line: nothing that could end or split it.
        if (c <= ' ' || c == 0x7f) {
            throw InputError(where + ": the token in \"" + path +
                             "\" holds a space or a control character; a bearer token has none");
        }
    }
    return token;
}

void checkCaFile(const std::string& path, const std::string& where)
{
    std::error_code error;
    // The error_code overload does not throw. A path that cannot be examined counts as missing,
    // just like one that is not a regular file.
    if (!std::filesystem::is_regular_file(path, error)) {
        throw InputError(where + ": no such file \"" + path + "\"");
    }
}

WebhookSettings readEntry(const WebhookEntry& entry, const std::string& baseDirectory)
{
    if (!entry.object().isObject()) {
        entry.fail("", "must be an object with at least \"url\"");
    }
    for (const std::string& name : entry.object().getMemberNames()) {
        // Checked before the unknown-member test, so a written token gets this specific message.
        if (name == "token") {
            entry.fail(name,
                       "a token is not written in the site file; put it in a file named "
                       "by \"tokenFile\"");
        }
        if (kWebhookMembers.count(name) == 0) {
            entry.fail(name, "unknown member");
        }
    }
    if (!entry.has("url")) {
        entry.fail("", "\"url\" is missing (http://HOST[:PORT]/PATH or https://...)");
    }
    WebhookSettings settings;
    settings.url = entry.text("url");
    if (const std::string problem = urlProblem(settings.url, "\"tokenFile\""); !problem.empty()) {
        entry.fail("url", problem);
    }
    // caFile is accepted only with an https URL and only when the file exists.
    settings.caFile = fromDirectory(entry.text("caFile"), baseDirectory);
    if (!settings.caFile.empty()) {
        if (!isHttps(settings.url)) {
            entry.fail("caFile", "a certificate authority needs an https:// URL");
        }
        checkCaFile(settings.caFile, entry.place("caFile"));
    }
    if (entry.has("tokenFile")) {
        const std::string path = fromDirectory(entry.text("tokenFile"), baseDirectory);
        settings.token = readToken(path, entry.place("tokenFile"));
    }
    // Each default in WebhookSettings is the fallback when the member is absent.
    settings.queueLimit = entry.wholeNumber("queueLimit", settings.queueLimit, 1, 10000000);
    settings.timeoutSeconds = entry.seconds("timeoutSeconds", settings.timeoutSeconds, 0.1, 600);
    settings.retryMinSeconds =
        entry.seconds("retryMinSeconds", settings.retryMinSeconds, 0.01, 3600);
    settings.retryMaxSeconds =
        entry.seconds("retryMaxSeconds", settings.retryMaxSeconds, 0.01, 86400);
    // Example: retryMinSeconds 10 with retryMaxSeconds 5 fails. Equal values give a constant wait.
    if (settings.retryMaxSeconds < settings.retryMinSeconds) {
        entry.fail("retryMaxSeconds", "must not be less than \"retryMinSeconds\"");
    }
    settings.changeReports = entry.flag("changeReports", settings.changeReports);
    return settings;
}

}  // namespace

std::string WebhookSettings::shownUrl() const
{
    return url.substr(0, url.find('?'));
}

std::vector<WebhookSettings> readWebhookSettings(const LocatedMember& member,
                                                 const std::string& baseDirectory)
{
    std::vector<WebhookSettings> receivers;
    // An absent member gives an empty list, meaning no receivers.
    if (!member.present()) {
        return receivers;
    }
    if (!member.value.isArray()) {
        throw InputError(member.placeOf("") +
                         ": must be a list of receivers, [{\"url\": \"https://...\"}, ...]");
    }
    std::set<std::string> urls;
    for (Json::ArrayIndex i = 0; i < member.value.size(); ++i) {
        const WebhookEntry entry(member, i);
        WebhookSettings settings = readEntry(entry, baseDirectory);
        // Each receiver's queue is kept under its URL.
        if (!urls.insert(settings.url).second) {
            entry.fail("url", "\"" + settings.shownUrl() + "\" is given twice; one entry a URL");
        }
        receivers.push_back(std::move(settings));
    }
    return receivers;
}

WebhookSettings webhookSettingsFromUrl(const std::string& url)
{
    WebhookSettings settings;
    settings.url = url;
    // The hint in the error names the token environment variable, since no site file is in play
    // here.
    if (const std::string problem = urlProblem(url, "QUORLAX_WEBHOOK_TOKEN_FILE");
        !problem.empty()) {
        throw InputError("--webhook: " + problem);
    }
    // A variable that is set but empty counts as unset.
    if (const char* ca = std::getenv("QUORLAX_WEBHOOK_CA_FILE"); ca != nullptr && *ca != '\0') {
        if (!isHttps(url)) {
            throw InputError("--webhook: QUORLAX_WEBHOOK_CA_FILE needs an https:// URL");
        }
        // The path is used as given, not resolved against any directory.
        settings.caFile = ca;
        checkCaFile(settings.caFile, "--webhook: QUORLAX_WEBHOOK_CA_FILE");
    }
    if (const char* token = std::getenv("QUORLAX_WEBHOOK_TOKEN_FILE");
        token != nullptr && *token != '\0') {
        settings.token = readToken(token, "--webhook: QUORLAX_WEBHOOK_TOKEN_FILE");
    }
    return settings;
}
