#pragma once
// Who is logged in: a session per successful login, named by a random
// token of 256 bits, ending at a fixed time after the login (or at
// logout). A session made for the page is carried by a cookie and has a
// token against cross-site requests (CSRF) of its own; one made for an API
// client is carried as "Authorization: Bearer TOKEN". Neither is accepted
// the other way. Kept in memory only: a restart logs everyone out.

#include "http/UsersFile.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

enum class Credential { Cookie, Bearer };

struct WebSession {
    std::string token;
    std::string csrfToken;  // cookie sessions only
    std::string user;
    WebRole role = WebRole::Viewer;
    Credential credential = Credential::Cookie;
    std::chrono::steady_clock::time_point ends;
    std::chrono::system_clock::time_point endsAt;  // the same, for people
};

struct SessionLookup {
    std::optional<WebSession> session;
    std::string refusal;  // why there is none
};

// 64 hexadecimal digits of the system's randomness.
std::string randomToken();
// Whether `text` could be a token randomToken() made.
bool looksLikeToken(const std::string& text);
// Compares in time independent of where they differ.
bool sameSecret(const std::string& one, const std::string& other);

class WebSessions {
public:
    // At most `most` sessions: beyond, the one ending first is dropped.
    WebSessions(std::chrono::seconds lifetime, std::size_t most = 1000);

    WebSession open(const WebUser& user, Credential credential);
    SessionLookup find(const std::string& token, Credential credential) const;
    void close(const std::string& token);
    // After the users file was read again: a user gone, or given another
    // role, is logged out.
    void keepOnly(const WebUsers& users);
    std::chrono::seconds lifetime() const { return lifetime_; }

private:
    std::chrono::seconds lifetime_;
    std::size_t most_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, WebSession> sessions_;  // by token
};
