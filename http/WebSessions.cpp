/*
 * Keeps sessions in memory in a map from token to WebSession, under one mutex, and supplies the
 * random tokens and the comparison of secrets used by the web gate. open() sweeps out expired
 * sessions and evicts the earliest-ending ones beyond the cap before adding the new one. find()
 * checks the credential kind and the expiry, and erases an expired session as it goes, which is
 * why the map is mutable. close() and keepOnly() remove sessions on logout and when the users are
 * read again.
 */
#include "http/WebSessions.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>

std::string randomToken()
{
    unsigned char bytes[32];
    std::size_t got = 0;
    // getrandom() may return fewer bytes than asked or be interrupted, so it loops until all 32
    // bytes are filled, retrying on EINTR.
    while (got < sizeof bytes) {
        const ssize_t now = getrandom(bytes + got, sizeof bytes - got, 0);
        if (now < 0 && errno == EINTR) continue;
        if (now < 0) {
            throw std::runtime_error(std::string("no randomness for a session: ") +
                                     std::strerror(errno));
        }
        got += static_cast<std::size_t>(now);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    // Each byte becomes two lower-case hex digits, high nibble first: 0x3f gives "3f", so 32 bytes
    // give exactly 64 characters.
    for (const unsigned char byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return token;
}

bool looksLikeToken(const std::string& text)
{
    // Lower-case hex only, matching randomToken(), so an upper-case token is refused.
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool sameSecret(const std::string& one, const std::string& other)
{
    // Lengths are compared first; contents are compared by CRYPTO_memcmp, whose time does not
    // depend on where the bytes differ.
    return one.size() == other.size() &&
           CRYPTO_memcmp(one.data(), other.data(), one.size()) == 0;
}

WebSessions::WebSessions(std::chrono::seconds lifetime, std::size_t most)
    : lifetime_(lifetime), most_(most)
{
}

WebSession WebSessions::open(const WebUser& user, Credential credential)
{
    WebSession session;
    session.token = randomToken();
    // Bearer sessions carry no CSRF token.
    session.csrfToken = credential == Credential::Cookie ? randomToken() : "";
    session.user = user.name;
    session.role = user.role;
    session.credential = credential;
    // The steady clock decides expiry and is not moved by changes to the wall clock; the system
    // time serves only to show the end.
    session.ends = std::chrono::steady_clock::now() + lifetime_;
    session.endsAt = std::chrono::system_clock::now() + lifetime_;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Expired sessions are swept on each open, so the map does not fill with dead ones.
    for (auto each = sessions_.begin(); each != sessions_.end();) {
        each = each->second.ends <= now ? sessions_.erase(each) : std::next(each);
    }
    // Makes room for the new session. Every session has the same lifetime, so the one ending first
    // is the oldest: with most 1000 and 1000 live, one is dropped.
    while (sessions_.size() >= most_) {
        sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                         [](const auto& a, const auto& b) {
                                             return a.second.ends < b.second.ends;
                                         }));
    }
    sessions_[session.token] = session;
    return session;
}

SessionLookup WebSessions::find(const std::string& token, Credential credential) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(token);
    // A token of the other kind gets the same "not known" answer as a missing one.
    if (found == sessions_.end() || found->second.credential != credential) {
        return {std::nullopt, credential == Credential::Cookie
                                  ? "the session is not known (it ended, or the controller "
                                    "restarted); log in again"
                                  : "the token is not known (it ended, or the controller "
                                    "restarted); ask /api/token for a new one"};
    }
    // An expired session is erased as soon as it is looked up.
    if (found->second.ends <= std::chrono::steady_clock::now()) {
        sessions_.erase(found);
        return {std::nullopt, credential == Credential::Cookie
                                  ? "the session has expired; log in again"
                                  : "the token has expired; ask /api/token for a new one"};
    }
    return {found->second, ""};
}

void WebSessions::close(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(token);
}

void WebSessions::keepOnly(const WebUsers& users)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto each = sessions_.begin(); each != sessions_.end();) {
        const auto user = users.find(each->second.user);
        // A session stays only if its user still exists with the same role; the hash is not
        // compared, so a new pass phrase does not log anyone out.
        const bool stays = user != users.end() && user->second.role == each->second.role;
        each = stays ? std::next(each) : sessions_.erase(each);
    }
}
