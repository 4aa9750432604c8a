// A failed request is counted under what its reason says: the reasons the
// transports give, each under one count.

#include "site/UnitStatistics.h"

#include <gtest/gtest.h>

namespace {

enum class Count { Timeout, Exception, Malformed, LinkError };

std::size_t counted(const UnitStatistics& counts, Count count)
{
    switch (count) {
    case Count::Timeout: return counts.timeouts;
    case Count::Exception: return counts.exceptions;
    case Count::Malformed: return counts.malformed;
    case Count::LinkError: return counts.linkErrors;
    }
    return 0;
}

TEST(UnitStatistics, EachFailureIsCountedUnderWhatItsReasonSays)
{
    const struct {
        const char* reason;
        Count count;
    } cases[] = {
        {"timeout", Count::Timeout},
        {"timeout (3 tries)", Count::Timeout},
        {"exception 2", Count::Exception},
        {"malformed reply: more bytes follow the reply", Count::Malformed},
        {"malformed reply: more bytes follow a repeat of the previous reply", Count::Malformed},
        {"malformed reply: from slave 2 to a request for slave 1", Count::Malformed},
        {"malformed reply: from unit 2 to a request for unit 1", Count::Malformed},
        {"malformed reply: protocol ID 1, not 0", Count::Malformed},
        {"malformed reply: empty", Count::Malformed},
        {"malformed reply: bad CRC", Count::Malformed},
        {"bad CRC", Count::Malformed},
        {"not connected: Connection refused", Count::LinkError},
        {"not connected: connect timed out after 300 ms", Count::LinkError},
        {"connection lost: Broken pipe", Count::LinkError},
    };
    for (const auto& c : cases) {
        UnitStatistics counts;
        counts.countFailure(c.reason);
        for (const Count count : {Count::Timeout, Count::Exception, Count::Malformed,
                                  Count::LinkError}) {
            EXPECT_EQ(counted(counts, count), count == c.count ? 1u : 0u) << c.reason;
        }
    }
}

}  // namespace
