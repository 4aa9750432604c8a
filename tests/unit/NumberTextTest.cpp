// Numbers as the alarm texts quote them.

#include "alarm/NumberText.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace {

// Pairs a float with the exact text numberText must give for it.
struct NumberTextCase {
    float value;
    const char* text;
};

// Each case is quoted to nine significant digits of the float as stored. 23.4f is quoted as
// 23.3999996 because that is the nearest float, and 123456789 as 123456792. Whole values drop
// trailing zeros and a fraction point. NaN and infinity are spelled out with their sign.
TEST(NumberText, NineSignificantDigitsOfTheFloat)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const NumberTextCase cases[] = {
        {30.0f, "30"},
        {26.5f, "26.5"},
        {23.4f, "23.3999996"},
        {0.1f, "0.100000001"},
        {1e10f, "1e+10"},
        {25.1f, "25.1000004"},
        {-12.5f, "-12.5"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {1e-5f, "9.99999975e-06"},
        {123456789.0f, "123456792"},
        {65535.0f, "65535"},
        {nan, "nan"},
        {-nan, "-nan"},
        {infinity, "infinity"},
        {-infinity, "-infinity"},
    };
    for (const NumberTextCase& c : cases) {
        EXPECT_EQ(alarmtext::numberText(c.value), c.text) << "expected " << c.text;
    }
}

// Finite values read exactly like "%.9g" of the value widened to double,
// across the whole range of float bit patterns.
TEST(NumberText, FiniteValuesMatchPrintfG9)
{
    int compared = 0;
    // Stepping by 65521 visits 65551 of the 2^32 patterns, spread over every sign and exponent.
    // The 64-bit counter lets the loop step past 0xffffffff and stop instead of wrapping.
    for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 65521) {
        const auto pattern = static_cast<std::uint32_t>(bits);
        float value;
        // Copying the bits, rather than converting the integer, gives the float with exactly this
        // pattern.
        std::memcpy(&value, &pattern, sizeof value);
        if (!std::isfinite(value)) {
            continue;
        }
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.9g", static_cast<double>(value));
        ASSERT_EQ(alarmtext::numberText(value), expected) << "bits " << pattern;
        ++compared;
    }
    // About 256 of the 65551 visited patterns have an all-ones exponent and are skipped, so more
    // than 60000 comparisons show the walk covered the range.
    EXPECT_GT(compared, 60000);
}

}  // namespace
