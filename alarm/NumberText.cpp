/*
 * Formats floats as alarm texts and keeps the last sixteen texts in a ring keyed by the float's
 * bit pattern, so a number seen again is found instead of formatted again.
 */
#include "alarm/NumberText.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace alarmtext {

std::string numberText(float value)
{
    if (std::isinf(value)) {
        return std::signbit(value) ? "-infinity" : "infinity";
    }
    if (std::isnan(value)) {
        return std::signbit(value) ? "-nan" : "nan";
    }
    // The float widened to double, 9 significant digits: the shortest form
    // that reads back as the same float.
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return std::string(text, static_cast<std::size_t>(length));
}

const std::string& NumberTextCache::text(float value)
{
    std::uint32_t bits;
    // Keying by bits keeps 0 and -0 apart, and lets a NaN find its text, which comparing the
    // floats never would.
    std::memcpy(&bits, &value, sizeof bits);
    for (const Entry& entry : entries_) {
        if (entry.used && entry.bits == bits) {
            return entry.text;
        }
    }
    // On a miss the entry at next_ is overwritten in turn, oldest first, whatever text it held.
    Entry& entry = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    entry.bits = bits;
    entry.used = true;
    entry.text = numberText(value);
    return entry.text;
}

}  // namespace alarmtext
