/*
 * Parses the web server's listen address from PORT, HOST:PORT or [IPv6]:PORT, checking the host
 * with inet_pton and the port's digits and range. Any other text throws std::invalid_argument
 * naming the accepted forms and the reason.
 */
#include "site/ListenAddress.h"

#include <arpa/inet.h>
#include <stdexcept>

namespace {

[[noreturn]] void refuse(const std::string& text, const std::string& why)
{
    throw std::invalid_argument(
        "the web server's address must be PORT, ADDRESS:PORT or [IPv6 ADDRESS]:PORT (an IP "
        "address, \"localhost\" or \"*\" for every address; port 0 to 65535, 0 for any free "
        "port), not \"" + text + "\": " + why);
}

int portNumber(const std::string& text, const std::string& port)
{
    // At most five digits, so stoi cannot overflow; 99999 passes here and is refused below.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        refuse(text, "the port is not a number");
    }
    const int value = std::stoi(port);
    if (value > 65535) {
        refuse(text, "the port is above 65535");
    }
    return value;
}

}  // namespace

std::string ListenAddress::bindText() const
{
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ListenAddress::url(int boundPort) const
{
    std::string shown = host;
    // A wildcard address is not one a browser can open, so the URL shows the loopback address of
    // the same family.
    if (host == "0.0.0.0") {
        shown = "127.0.0.1";  // every address includes the loopback one
    } else if (host == "::") {
        shown = "::1";
    }
    return "http://" + (ipv6 ? "[" + shown + "]" : shown) + ":" + std::to_string(boundPort) + "/";
}

ListenAddress parseListenAddress(const std::string& text)
{
    ListenAddress address;
    // A text with no colon is a bare port, and the host is left as constructed.
    if (text.find(':') == std::string::npos) {
        address.port = portNumber(text, text);
        return address;
    }
    std::string host;
    std::string port;
    if (text.front() == '[') {
        const auto close = text.find(']');
        // For "[::1]:8080", close is 4, the host is "::1" and the port is "8080"; "[::1]" and
        // "[::1]8080" are refused.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            refuse(text, "an IPv6 address needs its brackets and a port after them");
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr parsed{};
        if (inet_pton(AF_INET6, host.c_str(), &parsed) != 1) {
            refuse(text, "\"" + host + "\" is not an IPv6 address");
        }
        address.ipv6 = true;
    } else {
        const auto colon = text.rfind(':');
        // A second colon outside brackets means an unbracketed IPv6 address.
        if (text.find(':') != colon) {
            refuse(text, "write an IPv6 address in brackets");
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // Both names become numeric addresses, so the host holds only what inet_pton accepts.
        if (host == "localhost") {
            host = "127.0.0.1";
        } else if (host == "*") {
            host = "0.0.0.0";
        }
        in_addr parsed{};
        if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
            refuse(text, "\"" + host + "\" is not an IPv4 address");
        }
    }
    address.host = host;
    address.port = portNumber(text, port);
    return address;
}
