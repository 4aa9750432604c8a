/*
 * Decides whether the web outlet may open with these settings, and compares settings field by
 * field.
 */
#include "site/HttpSettings.h"

#include <tuple>

bool isLoopbackAddress(const std::string& address)
{
    return address.rfind("127.", 0) == 0 || address == "::1" ||
           address.rfind("::ffff:127.", 0) == 0;
}

std::string HttpSettings::openingRefusal() const
{
    // A loopback listener is never refused, with or without users or TLS.
    if (isLoopbackAddress(listen.host)) {
        return {};
    }
    const std::string where = listen.bindText() + " is reached from the network";
    if (users.empty()) {
        return where + ": give \"users\" (and \"tls\") so that people log in, or listen on "
                       "127.0.0.1";
    }
    if (!overTls()) {
        return where + ": pass phrases and sessions must not cross it in plain text; give "
                       "\"tls\"";
    }
    return {};
}

bool HttpSettings::operator==(const HttpSettings& other) const
{
    // The listen address is compared through its host, port and ipv6 fields.
    return std::tie(listen.host, listen.port, listen.ipv6, certificate, key, users,
                    sessionSeconds, loopbackReadOnly) ==
           std::tie(other.listen.host, other.listen.port, other.listen.ipv6, other.certificate,
                    other.key, other.users, other.sessionSeconds, other.loopbackReadOnly);
}
