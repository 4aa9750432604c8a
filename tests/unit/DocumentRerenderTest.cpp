// Rendering into a document that already holds an earlier rendering (and
// whatever else a lookup or a reader left in it) gives the same members and
// the same code-801 text as rendering into a fresh document.

#include "report/UnitDocument.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <json/writer.h>
#include <string>
#include <vector>

namespace {

std::string compactText(const Json::Value& document)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    return writer.write(document);
#pragma GCC diagnostic pop
}

quorlax_Data_t recordOf(std::uint16_t (*wordAt)(std::size_t offset))
{
    quorlax_Data_t record{};
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    for (std::size_t offset = 4; offset < offsetof(quorlax_Data_t, update_time); offset += 2) {
        const std::uint16_t word = wordAt(offset);
        std::memcpy(bytes + offset, &word, sizeof word);
    }
    record.update_time = ttime_t{2024, 3, 5, 8, 7, static_cast<std::uint8_t>(wordAt(0) % 60)};
    return record;
}

// Records whose members differ from one another in every way a rule can
// show: numbers, texts of every code table, alarms on and off, the time.
std::vector<quorlax_Data_t> sampleRecords()
{
    return {
        quorlax_Data_t{},
        recordOf([](std::size_t) -> std::uint16_t { return 1; }),
        recordOf([](std::size_t offset) -> std::uint16_t { return offset % 7 == 0 ? 0 : 2; }),
        recordOf([](std::size_t offset) { return static_cast<std::uint16_t>(offset * 37); }),
        recordOf([](std::size_t) -> std::uint16_t { return 0xFFFF; }),
        recordOf([](std::size_t offset) -> std::uint16_t { return offset < 40 ? 170 : 9; }),
        recordOf([](std::size_t offset) -> std::uint16_t { return offset < 40 ? 85 : 0; }),
    };
}

Json::Value freshRendering(const quorlax_Data_t& record)
{
    Json::Value document;
    renderUnitDocument(record, document);
    return document;
}

TEST(DocumentRerender, EveryRecordAfterEveryOtherGivesTheFreshText)
{
    const std::vector<quorlax_Data_t> records = sampleRecords();
    for (std::size_t before = 0; before < records.size(); ++before) {
        for (std::size_t after = 0; after < records.size(); ++after) {
            Json::Value document;
            renderUnitDocument(records[before], document);
            renderUnitDocument(records[after], document);
            const Json::Value fresh = freshRendering(records[after]);
            EXPECT_EQ(document, fresh) << "record " << after << " after " << before;
            EXPECT_EQ(compactText(document), compactText(fresh))
                << "record " << after << " after " << before;
        }
    }
}

// Members of another type or value than the rendering gives (a reader of
// the document's address may have changed them) are rendered anew; members
// the rendering does not write stay, wherever they sort.
TEST(DocumentRerender, ChangedMembersAreRenderedAnewAndOthersStay)
{
    const quorlax_Data_t record = sampleRecords()[5];
    Json::Value document;
    renderUnitDocument(record, document);
    document["设定温度"] = "text where a number was";
    document["运行模式"] = 3.0;
    document["整机故障"] = Json::Value();
    document["更新时间"] = "2000-1-1 0:0:0";
    document["AlertArray"]["电源故障"] = "not a boolean";
    document["AlertArray"].removeMember("外机故障");
    document.removeMember("通讯心跳");
    for (const char* extra : {"", "0", "AAA", "Zz", "回风", "设定温度 ", "\xff"}) {
        document[extra];
    }

    renderUnitDocument(record, document);

    Json::Value expected = freshRendering(record);
    for (const char* extra : {"", "0", "AAA", "Zz", "回风", "设定温度 ", "\xff"}) {
        expected[extra];
    }
    EXPECT_EQ(document, expected);
    EXPECT_EQ(compactText(document), compactText(expected));
}

// The very first rendering starts from the null document the device holds.
TEST(DocumentRerender, FirstRenderingOfTheNullDocument)
{
    const Json::Value document = freshRendering(sampleRecords()[3]);
    ASSERT_TRUE(document.isObject());
    EXPECT_EQ(document.size(), 43u);
    EXPECT_EQ(document["AlertArray"].size(), 15u);
}

}  // namespace
