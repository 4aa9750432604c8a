// The update time a restored or exported document shows is the completion
// time the site kept with the record, set on the document so that the rest
// of the text stays exactly as the device wrote it.

#include "report/UnitDocument.h"
#include "site/UpdateTime.h"

#include <ctime>
#include <gtest/gtest.h>
#include <json/writer.h>
#include <string>

namespace {

std::string deviceText(const ttime_t& stamp)
{
    quorlax_Data_t record{};
    record.update_time = stamp;
    Json::Value document;
    renderUnitDocument(record, document);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    return writer.write(document);
#pragma GCC diagnostic pop
}

std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour,
                                                int minute, int second)
{
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

TEST(UpdateTime, IsWrittenAsTheDeviceWritesIt)
{
    EXPECT_EQ(updateTimeText(localTime(2026, 12, 5, 7, 3, 9)), "2026-12-5 7:3:9");
    EXPECT_EQ(updateTimeText(localTime(2024, 1, 31, 23, 59, 0)), "2024-1-31 23:59:0");
}

// The document of a record stamped at one time, given another time, is
// byte for byte the document the device writes for a record stamped then.
TEST(UpdateTime, SetOnTheDocumentGivesTheDevicesOwnText)
{
    const std::string stampedThen = deviceText(ttime_t{2024, 3, 5, 8, 7, 9});
    const std::string stampedNow = deviceText(ttime_t{2026, 12, 15, 17, 30, 5});
    ASSERT_NE(stampedThen, stampedNow);
    EXPECT_EQ(withUpdateTime(stampedNow, localTime(2024, 3, 5, 8, 7, 9)), stampedThen);

    std::string withoutLineFeed = stampedNow;
    withoutLineFeed.pop_back();
    std::string expected = stampedThen;
    expected.pop_back();
    EXPECT_EQ(withUpdateTime(withoutLineFeed, localTime(2024, 3, 5, 8, 7, 9)), expected);
}

TEST(UpdateTime, TextsWithoutAnUpdateTimeStayAsTheyAre)
{
    const auto at = localTime(2024, 3, 5, 8, 7, 9);
    for (const std::string text :
         {"", "not json", "[1,2]", "{\"other\":\"2026-1-1 0:0:0\"}\n",
          "{\"note\":\"\\u66f4\\u65b0\\u65f6\\u95f4\\\":\\\"x\"}"}) {
        EXPECT_EQ(withUpdateTime(text, at), text) << text;
    }
}

}  // namespace
