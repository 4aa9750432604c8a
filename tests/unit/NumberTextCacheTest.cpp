// Texts from the cache are the texts numberText gives, whatever the cache
// held before.

#include "alarm/NumberText.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

TEST(NumberTextCache, GivesTheTextsOfNumberTextThroughRepeatsAndEvictions)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    std::vector<float> values = {30.0f, 0.0f, -0.0f, nan, -nan, infinity, -infinity, 25.1f};
    // More distinct values than the cache keeps, then the first ones again.
    for (int i = 0; i < 40; ++i) {
        values.push_back(static_cast<float>(i) / 10.0f);
    }
    values.insert(values.end(), {30.0f, -0.0f, 0.0f, -nan, nan, 25.1f, 0.1f, 3.9f});

    alarmtext::NumberTextCache cache;
    for (int pass = 0; pass < 2; ++pass) {
        for (const float value : values) {
            EXPECT_EQ(cache.text(value), alarmtext::numberText(value)) << value;
        }
    }
}

}  // namespace
