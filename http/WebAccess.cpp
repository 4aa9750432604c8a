/*
 * Decides, for every request to the web outlet, whether it goes on to its route or is answered
 * here. gate() sorts requests by path: the login, token, logout and session routes are answered
 * here. On other routes the method must fit (POST only for paths ending in "/control"), then
 * identify() turns a cookie or bearer token into a caller through WebSessions, and a change must
 * also pass the cross-site, CSRF and operator checks. Users come from the users file, read at
 * construction and again by reloadUsers(); that swap and login()'s lookup both hold usersMutex_,
 * and LoginThrottle counts failed logins by client and name.
 */
#include "http/WebAccess.h"

#include "http/PassphraseHash.h"
#include "host/StrictJson.h"
#include "site/IsoTime.h"
#include "site/UnitPayloads.h"

#include <json/value.h>

namespace {

const char* const kCookieName = "quorlax_session";

// Checked against when the user is unknown, so an unknown name costs the
// same time as a wrong pass phrase and does not show itself.
const std::string& standInHash()
{
    // Hashed once, on the first call, from a random token nobody holds, so no pass phrase can
    // match it. The constructor calls this so the cost of hashing falls at start-up and not on the
    // first login of an unknown name.
    static const std::string hash = hashPassphrase(randomToken());
    return hash;
}

HttpResponse jsonAnswer(int status, const Json::Value& body)
{
    HttpResponse response;
    response.status = status;
    response.body = jsonText(body);
    return response;
}

// The cookie `name` of a Cookie field; none when absent.
std::optional<std::string> cookieValue(const std::string& field, const std::string& name)
{
    // Walks the ';'-separated pairs and strips their leading spaces. For "a=1; quorlax_session=ab"
    // the second pair gives "ab". The '=' is part of the comparison, so "quorlax_sessionX=1" does
    // not match, and the first matching pair wins.
    std::size_t start = 0;
    while (start < field.size()) {
        std::size_t end = field.find(';', start);
        if (end == std::string::npos) end = field.size();
        std::string pair = field.substr(start, end - start);
        pair.erase(0, pair.find_first_not_of(' '));
        if (pair.compare(0, name.size() + 1, name + "=") == 0) {
            return pair.substr(name.size() + 1);
        }
        start = end + 1;
    }
    return std::nullopt;
}

// An empty token with Max-Age 0 makes the browser drop the cookie. Secure is set only over TLS so
// that the cookie still works on plain HTTP.
std::string sessionCookie(const std::string& token, long seconds, bool secure)
{
    return std::string(kCookieName) + "=" + token + "; Path=/; Max-Age=" +
           std::to_string(seconds) + "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

HttpResponse withClearedCookie(HttpResponse response, bool secure)
{
    response.headers.emplace_back("Set-Cookie", sessionCookie("", 0, secure));
    return response;
}

// The origin this outlet is reached at, as a browser names it.
std::string ownOrigin(const HttpRequest& request)
{
    return std::string(request.overTls ? "https://" : "http://") + fieldOf(request, "host");
}

// Why a state-changing request is refused as coming from another site;
// empty when it does not.
std::string crossSiteRefusal(const HttpRequest& request, bool originRequired)
{
    const std::string origin = fieldOf(request, "origin");
    // Checked first, so a browser that marks the request as cross-site is refused even when it
    // sends no Origin.
    if (fieldOf(request, "sec-fetch-site") == "cross-site") {
        return "refused: the request comes from another site";
    }
    // A missing Origin passes unless the caller requires one; a present Origin with no Host is
    // refused.
    if (origin.empty()) {
        return originRequired ? "refused: a request of the page must name its Origin" : "";
    }
    if (fieldOf(request, "host").empty() || origin != ownOrigin(request)) {
        return "refused: the request comes from " + origin + ", not from this controller's page";
    }
    return {};
}

}  // namespace

std::string fieldOf(const HttpRequest& request, const std::string& name)
{
    // Returns the first field whose name matches exactly, case and all, so callers pass lower-case
    // names.
    for (const auto& field : request.fields) {
        if (field.first == name) {
            return field.second;
        }
    }
    return {};
}

WebAccess::WebAccess(const HttpSettings& settings)
    : settings_(settings), sessions_(std::chrono::seconds(settings.sessionSeconds))
{
    if (!settings_.users.empty()) {
        users_ = readUsersFile(settings_.users);
        standInHash();
    }
}

void WebAccess::reloadUsers()
{
    if (settings_.users.empty()) {
        return;
    }
    // Read before anything is changed, so a file that throws leaves the users and sessions as they
    // were. The file is read outside the lock, so logins are not held up meanwhile.
    WebUsers users = readUsersFile(settings_.users);
    sessions_.keepOnly(users);
    std::lock_guard<std::mutex> lock(usersMutex_);
    users_ = std::move(users);
}

bool WebAccess::readsWithoutLogin(const HttpRequest& request) const
{
    // Plain HTTP from loopback reads openly only with loopbackReadOnly; a TLS request from the
    // same machine still needs a session.
    return settings_.users.empty() ||
           (settings_.loopbackReadOnly && !request.overTls && isLoopbackAddress(request.client));
}

std::optional<HttpResponse> WebAccess::gate(const HttpRequest& request, WebCaller& caller)
{
    const std::string& path = request.path;
    const bool posted = request.method == "POST";
    // Answered before the method rules below. Both routes accept only POST, and they differ only
    // in how the session is carried.
    if (path == "/api/login" || path == "/api/token") {
        if (!posted) {
            HttpResponse refused = jsonError(405, "log in with POST, not " + request.method);
            refused.headers.emplace_back("Allow", "POST");
            return refused;
        }
        return login(request, path == "/api/login" ? Credential::Cookie : Credential::Bearer);
    }
    if (path == "/api/logout") {
        return posted ? logout(request) : jsonError(405, "log out with POST");
    }
    if (path == "/api/session") {
        // Answered for any method.
        return sessionInfo(request);
    }
    // True only for a path longer than eight characters ending in "/control":
    // "/api/units/3/control" is true, while "/control" alone is false.
    const bool changes = path.size() > 8 && path.compare(path.size() - 8, 8, "/control") == 0;
    // Refuses a control path that is not POSTed, and a POST to any route that only reads.
    if (posted != changes) {
        HttpResponse refused = jsonError(
            405, changes ? "a control request is a POST"
                         : "this route only reads: use GET or HEAD, not " + request.method);
        refused.headers.emplace_back("Allow", changes ? "POST" : "GET, HEAD");
        return refused;
    }
    if (path == "/" || path == "/index.html") {
        return std::nullopt;  // the page holds no data; it asks for it once logged in
    }
    std::optional<WebSession> session;
    // Refuses a malformed, unknown or expired credential. With no credential at all it returns
    // nothing and leaves the caller not logged in.
    if (auto refused = identify(request, caller, session)) {
        return refused;
    }
    // Reaches here only with no credential at all, as identify() has already refused any bad one.
    if (!caller.loggedIn && !readsWithoutLogin(request)) {
        HttpResponse refused =
            jsonError(401, "log in first: POST /api/login (the page) or /api/token (programs)");
        refused.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"quorlax\"");
        return refused;
    }
    if (changes) {
        // Open readers, for example on loopback, may never control.
        if (!caller.loggedIn) {
            return jsonError(401, "log in as an operator to control units");
        }
        // A token is sent by a program on purpose; a cookie by the browser
        // on any request, so that one must prove it comes from the page.
        const bool fromPage = caller.credential == Credential::Cookie;
        // Origin is required only for cookie callers; a token caller without Origin passes, but a
        // wrong Origin is refused either way.
        const std::string crossSite = crossSiteRefusal(request, fromPage);
        if (!crossSite.empty()) {
            return jsonError(403, crossSite);
        }
        // `session` is set whenever caller.loggedIn is, since identify() fills both together.
        if (fromPage && !sameSecret(fieldOf(request, "x-csrf-token"), session->csrfToken)) {
            return jsonError(403, "refused: the request lacks this session's CSRF token "
                                  "(X-CSRF-Token, from /api/session)");
        }
        // Checked last, so a viewer is told about their role only after the request has passed the
        // origin and CSRF checks.
        if (caller.role != WebRole::Operator) {
            return jsonError(403, "user " + caller.user + " is a viewer; only operators control "
                                                          "units");
        }
    }
    return std::nullopt;
}

std::optional<HttpResponse> WebAccess::identify(const HttpRequest& request, WebCaller& caller,
                                                std::optional<WebSession>& session) const
{
    // With no users file, no credential is looked at, even when one is sent.
    if (settings_.users.empty()) {
        return std::nullopt;
    }
    const std::string authorization = fieldOf(request, "authorization");
    const auto cookie = cookieValue(fieldOf(request, "cookie"), kCookieName);
    SessionLookup found;
    // An Authorization field wins: when one is present, the cookie is ignored.
    if (!authorization.empty()) {
        // Any scheme other than "Bearer " leaves the token empty, which fails looksLikeToken().
        const std::string token =
            authorization.compare(0, 7, "Bearer ") == 0 ? authorization.substr(7) : "";
        if (!looksLikeToken(token)) {
            return jsonError(401, "the Authorization header must be \"Bearer TOKEN\" with a "
                                  "token from /api/token");
        }
        // Looked up with the kind of credential it arrived as, so a cookie token sent as Bearer,
        // or the other way round, is not found.
        found = sessions_.find(token, Credential::Bearer);
    } else if (cookie && !cookie->empty()) {
        if (!looksLikeToken(*cookie)) {
            // The malformed cookie is cleared so that the browser stops sending it.
            return withClearedCookie(
                jsonError(401, "the session cookie is malformed; log in again"),
                request.overTls);
        }
        found = sessions_.find(*cookie, Credential::Cookie);
    } else {
        return std::nullopt;
    }
    if (!found.session) {
        HttpResponse refused = jsonError(401, found.refusal);
        // A cookie refusal also clears the cookie; a bearer refusal sets no cookie.
        return authorization.empty() ? withClearedCookie(refused, request.overTls) : refused;
    }
    session = found.session;
    caller.loggedIn = true;
    caller.user = session->user;
    caller.role = session->role;
    caller.credential = session->credential;
    return std::nullopt;
}

HttpResponse WebAccess::login(const HttpRequest& request, Credential credential)
{
    if (settings_.users.empty()) {
        return jsonError(404, "this controller has no users (the site file's \"http\" "
                              "\"users\"); it only reads, without login");
    }
    // Origin is optional here, since programs log in too; only a foreign one is refused.
    const std::string crossSite = crossSiteRefusal(request, false);
    if (!crossSite.empty()) {
        return jsonError(403, crossSite);
    }
    // A prefix test, so "application/json; charset=utf-8" is accepted.
    if (fieldOf(request, "content-type").compare(0, 16, "application/json") != 0) {
        return jsonError(415, "send the login as JSON (Content-Type: application/json): "
                              "{\"user\": ..., \"password\": ...}");
    }
    Json::Value body;
    if (const auto error = readStrictJson(request.body, body)) {
        return jsonError(400, "the login is not valid JSON: " + error->located());
    }
    // Exactly these two string members; an extra member is refused.
    if (!body.isObject() || !body["user"].isString() || !body["password"].isString() ||
        body.size() != 2) {
        return jsonError(400, "the login must be {\"user\": ..., \"password\": ...}");
    }
    const std::string name = body["user"].asString();
    const std::string passphrase = body["password"].asString();
    // Checked before any lookup or hashing, so a throttled attempt costs no hash. A non-zero wait
    // means refuse.
    if (const long wait = throttle_.waitSeconds(request.client, name)) {
        HttpResponse refused = jsonError(
            429, "too many failed logins; try again in " + std::to_string(wait) + " s");
        refused.headers.emplace_back("Retry-After", std::to_string(wait));
        return refused;
    }
    std::optional<WebUser> user;
    {
        // The user is copied out under the lock, so reloadUsers() may swap users_ while the slow
        // hash check runs.
        std::lock_guard<std::mutex> lock(usersMutex_);
        const auto found = users_.find(name);
        if (found != users_.end()) user = found->second;
    }
    const bool matches = passphraseMatches(passphrase, user ? user->hash : standInHash());
    if (!user || !matches) {
        // Failures are counted for unknown names as well.
        throttle_.failed(request.client, name);
        return jsonError(401, "wrong user name or pass phrase");
    }
    throttle_.succeeded(request.client, name);
    const WebSession session = sessions_.open(*user, credential);
    Json::Value answer(Json::objectValue);
    answer["user"] = session.user;
    answer["role"] = roleName(session.role);
    answer["expiresAt"] = isoTime(session.endsAt);
    // A bearer session gets its token in the body, with no cookie and no CSRF token.
    if (credential == Credential::Bearer) {
        answer["token"] = session.token;
        return jsonAnswer(200, answer);
    }
    // A cookie session's token travels only in the HttpOnly cookie; the CSRF token goes in the
    // body for the page's script.
    answer["csrfToken"] = session.csrfToken;
    HttpResponse response = jsonAnswer(200, answer);
    // Max-Age is the session lifetime, so the cookie and the session end together.
    response.headers.emplace_back(
        "Set-Cookie", sessionCookie(session.token, sessions_.lifetime().count(), request.overTls));
    return response;
}

HttpResponse WebAccess::logout(const HttpRequest& request)
{
    WebCaller caller;
    std::optional<WebSession> session;
    if (auto refused = identify(request, caller, session)) {
        return *refused;
    }
    // Only cookie sessions end here; a bearer token stays valid until it expires.
    if (!session || session->credential != Credential::Cookie) {
        return jsonError(401, "no session to end");
    }
    // Origin is required, as the request is one the browser would send with its cookie.
    const std::string crossSite = crossSiteRefusal(request, true);
    if (!crossSite.empty()) {
        return jsonError(403, crossSite);
    }
    if (!sameSecret(fieldOf(request, "x-csrf-token"), session->csrfToken)) {
        return jsonError(403, "refused: the request lacks this session's CSRF token "
                              "(X-CSRF-Token, from /api/session)");
    }
    sessions_.close(session->token);
    Json::Value answer(Json::objectValue);
    answer["loggedOut"] = session->user;
    return withClearedCookie(jsonAnswer(200, answer), request.overTls);
}

HttpResponse WebAccess::sessionInfo(const HttpRequest& request)
{
    WebCaller caller;
    std::optional<WebSession> session;
    // Refusals pass through, including the cleared cookie for a malformed one.
    if (auto refused = identify(request, caller, session)) {
        return *refused;
    }
    Json::Value answer(Json::objectValue);
    if (session) {
        answer["user"] = session->user;
        answer["role"] = roleName(session->role);
        answer["expiresAt"] = isoTime(session->endsAt);
        // Only a cookie session has a CSRF token to give the page.
        if (session->credential == Credential::Cookie) {
            answer["csrfToken"] = session->csrfToken;
        }
        return jsonAnswer(200, answer);
    }
    // "login" tells the page whether logging in is possible at all.
    if (readsWithoutLogin(request)) {
        answer["open"] = true;
        answer["role"] = "viewer";
        answer["login"] = !settings_.users.empty();
        return jsonAnswer(200, answer);
    }
    return jsonError(401, "not logged in: POST /api/login");
}
