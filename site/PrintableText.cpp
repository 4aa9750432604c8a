#include "site/PrintableText.h"

#include <cstdio>

namespace {

// Code points a terminal acts on instead of showing: C0 and C1 controls,
// DEL, and the bidirectional marks, embeddings, overrides and isolates.
bool actedOn(unsigned long codePoint)
{
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) ||
           codePoint == 0x200E || codePoint == 0x200F ||
           (codePoint >= 0x202A && codePoint <= 0x202E) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069);
}

std::string escaped(unsigned long codePoint)
{
    char text[16];
    std::snprintf(text, sizeof text, "\\u{%04lX}", codePoint);
    return text;
}

}  // namespace

std::string printableText(const std::string& utf8)
{
    std::string shown;
    shown.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead >= 0xF0   ? 4
                                   : lead >= 0xE0 ? 3
                                   : lead >= 0xC0 ? 2
                                                  : 1;
        if (i + length > utf8.size()) {
            shown.append(utf8, i, std::string::npos);  // a cut sequence is shown as it is
            break;
        }
        unsigned long codePoint = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            codePoint = (codePoint << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        if (actedOn(codePoint)) {
            shown += escaped(codePoint);
        } else {
            shown.append(utf8, i, length);
        }
        i += length;
    }
    return shown;
}
