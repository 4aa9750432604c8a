#pragma once
// Numbers as alarm texts quote them: 9 significant digits, "nan" and
// "infinity", each with a "-" when the sign bit is set.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace alarmtext {

std::string numberText(float value);

// The texts of the last few numbers written. A unit's values and limits
// mostly repeat from one cycle to the next, and formatting is the dearest
// part of a threshold report. Keyed by the float's bits, so a text is
// always the one numberText gives.
class NumberTextCache {
public:
    // Valid until the next call.
    const std::string& text(float value);

private:
    struct Entry {
        std::uint32_t bits = 0;
        bool used = false;
        std::string text;  // at most 15 characters: kept inside the string
    };
    static constexpr std::size_t kEntries = 16;
    std::array<Entry, kEntries> entries_{};
    std::size_t next_ = 0;
};

}  // namespace alarmtext
