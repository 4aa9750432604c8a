/*
 * Reads the device's document with DeviceIoControl code kDocumentText into a 64 KiB buffer. If
 * that call fails and reports a larger length, it reads once more into a buffer of exactly that
 * size.
 */
#include "site/DocumentText.h"

#include "host/IoControlCodes.h"
#include "host/VDeviceInterface.h"

using iocontrol::kDocumentText;

std::string documentTextOf(VDeviceInterface& device)
{
    std::string text(64 * 1024, '\0');
    int length = 0;
    if (device.DeviceIoControl(kDocumentText, nullptr, 0, text.data(),
                               static_cast<int>(text.size()), length) != 0) {
        // Too small: the device said how much it needs.
        if (length <= static_cast<int>(text.size())) {
            // A failure without a larger length is a refusal rather than a short buffer.
            return {};
        }
        text.assign(static_cast<std::size_t>(length), '\0');
        if (device.DeviceIoControl(kDocumentText, nullptr, 0, text.data(), length, length) != 0) {
            return {};
        }
    }
    // Trimmed to the length the call reported, e.g. 120 of 65536 bytes.
    text.resize(static_cast<std::size_t>(length));
    return text;
}
