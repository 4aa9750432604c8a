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

    bool overTls() const { return !certificate.empty(); }
    bool operator==(const HttpSettings& other) const;
    bool operator!=(const HttpSettings& other) const { return !(*this == other); }
};
