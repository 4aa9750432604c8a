/*
 * Compares settings field by field and derives a serial line's default guard time from its speed
 * and character format.
 */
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

bool LineTiming::operator==(const LineTiming& other) const
{
    return timeoutMs == other.timeoutMs && guardMs == other.guardMs &&
           connectDelayMs == other.connectDelayMs;
}

int defaultGuardMs(const SerialSettings& serial)
{
    if (serial.baud > 19200) {
        return 2;
    }
    // A character is a start bit, the data bits, a parity bit unless parity is 'N', and the stop
    // bits. For 9600 8N1 that is 10 bits: (35000 + 9599) / 9600 = 4 ms, which is 3.65 rounded up.
    const int bits = 1 + serial.dataBits + (serial.parity == 'N' ? 0 : 1) + serial.stopBits;
    // 3.5 characters: 3500 * bits / baud milliseconds, rounded up.
    return (3500 * bits + serial.baud - 1) / serial.baud;
}
