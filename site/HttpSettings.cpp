#include "site/HttpSettings.h"

#include <tuple>

bool HttpSettings::operator==(const HttpSettings& other) const
{
    return std::tie(listen.host, listen.port, listen.ipv6, certificate, key) ==
           std::tie(other.listen.host, other.listen.port, other.listen.ipv6, other.certificate,
                    other.key);
}
