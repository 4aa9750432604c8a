#include "wire/LineSettings.h"

bool SerialSettings::operator==(const SerialSettings& other) const
{
    return device == other.device && baud == other.baud && parity == other.parity &&
           dataBits == other.dataBits && stopBits == other.stopBits;
}

bool TcpSettings::operator==(const TcpSettings& other) const
{
    return host == other.host && port == other.port;
}
