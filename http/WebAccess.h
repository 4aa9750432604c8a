#pragma once
// Who may do what on the web outlet. Without a users file everything reads
// without login (the outlet then listens on loopback only, HttpSettings.h)
// and nothing is changed. With one, every route but the page itself and the
// login needs a session: a cookie from POST /api/login for the page, or a
// token from POST /api/token sent as "Authorization: Bearer TOKEN";
// viewers read, operators may also write (ControlRoutes.h). With
// "loopbackReadOnly", plain HTTP from this machine reads without login.
//
// Every state-changing request (POST) must come from this outlet's own page
// or from a program, never from another site: an Origin other than the
// outlet's own is refused, and a cookie session must also send its CSRF
// token (X-CSRF-Token), which only the page can read.
//
//   POST /api/login   {"user": ..., "password": ...} -> cookie, {"user","role","csrfToken","expiresAt"}
//   POST /api/token   {"user": ..., "password": ...} -> {"token","user","role","expiresAt"}
//   POST /api/logout  ends the cookie session
//   GET  /api/session {"user","role","csrfToken","expiresAt"}, or {"open":true,...}; else 401

#include "http/HttpExchange.h"
#include "http/LoginThrottle.h"
#include "http/UsersFile.h"
#include "http/WebSessions.h"
#include "site/HttpSettings.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Who sent a request, as far as the outlet knows.
struct WebCaller {
    bool loggedIn = false;  // false: reading without login (open)
    std::string user;
    WebRole role = WebRole::Viewer;
    Credential credential = Credential::Cookie;
};

class WebAccess {
public:
    // Reads the users file; throws UsersFileError.
    explicit WebAccess(const HttpSettings& settings);

    // The gate's own answer (a login route, or a refusal), or none when the
    // request may go on to its route, with `caller` filled in.
    std::optional<HttpResponse> gate(const HttpRequest& request, WebCaller& caller);
    // Reads the users file again; those removed or given another role are
    // logged out. Throws UsersFileError, and the users known stay.
    void reloadUsers();
    bool hasUsers() const { return !settings_.users.empty(); }

private:
    HttpResponse login(const HttpRequest& request, Credential credential);
    HttpResponse logout(const HttpRequest& request);
    HttpResponse sessionInfo(const HttpRequest& request);
    // The caller a request's cookie or token names; a refusal when it names
    // none that is valid; nothing when it carries neither.
    std::optional<HttpResponse> identify(const HttpRequest& request, WebCaller& caller,
                                         std::optional<WebSession>& session) const;
    bool readsWithoutLogin(const HttpRequest& request) const;

    HttpSettings settings_;
    mutable std::mutex usersMutex_;
    WebUsers users_;
    WebSessions sessions_;
    LoginThrottle throttle_;
};

// The value of a request's header field (its name in lower case); empty
// when absent.
std::string fieldOf(const HttpRequest& request, const std::string& name);
