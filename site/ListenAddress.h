#pragma once
// Where the site's web server listens: "PORT", "ADDRESS:PORT" or "[IPv6]:PORT".
// A port alone means the loopback address, so nothing is reachable from the
// network unless an address says so. Port 0 takes any free port.

#include <string>

struct ListenAddress {
    std::string host = "127.0.0.1";  // an IP address, never a name
    int port = 8080;
    bool ipv6 = false;

    // As civetweb's "listening_ports" takes it.
    std::string bindText() const;
    // "http://127.0.0.1:8080/" once the port is known.
    std::string url(int boundPort) const;
};

// Throws std::invalid_argument saying which forms are accepted.
ListenAddress parseListenAddress(const std::string& text);
