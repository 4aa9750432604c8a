#pragma once
// The site file's "http" member: where the web outlet listens and how it
// is opened to people (TLS, login). Read by SiteFile.cpp, used by http/.

#include "site/ListenAddress.h"

#include <string>

struct HttpSettings {
    ListenAddress listen;
    // PEM files, absolute; both empty: plain HTTP.
    std::string certificate;
    std::string key;
    // The users file (absolute); empty: no login, the outlet only reads and
    // may listen on loopback only.
    std::string users;
    // How long a login lasts.
    long sessionSeconds = 8 * 3600;
    // With users: plain HTTP from this machine may read without login.
    bool loopbackReadOnly = false;

    bool overTls() const { return !certificate.empty(); }
    // Why the outlet may not be opened like this (empty: it may): without
    // users on an address other machines reach, or logins in plain text
    // over the network.
    std::string openingRefusal() const;
    bool operator==(const HttpSettings& other) const;
    bool operator!=(const HttpSettings& other) const { return !(*this == other); }
};

// 127.0.0.0/8 and ::1 (also as ::ffff:127.x.y.z).
bool isLoopbackAddress(const std::string& address);
