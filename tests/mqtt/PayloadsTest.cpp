/*
 * Checks the JSON payload builders used for MQTT. statePayload copies a unit document member for
 * member and adds dataId and completedAt, plus fromHistory when asked; it refuses null and
 * malformed text. alarmsPayload lists active alarms, with value and limit only when they are
 * given. eventPayload wraps alarm and change-report events with seq and dataId. The documents come
 * from renderUnitDocument written by jsoncpp's FastWriter, which escapes non-ASCII, and the state
 * must come out as plain UTF-8.
 */
#include "JsonText.h"
#include "report/UnitDocument.h"
#include "site/UnitPayloads.h"

#include <cstring>
#include <gtest/gtest.h>
#include <json/writer.h>

namespace {

using namespace std::chrono;

// Code 801's text for a record: the document written by the compact writer.
std::string documentTextOf(const quorlax_Data_t& record)
{
    // renderUnitDocument fills the Json::Value, and FastWriter writes it on one line ending in a
    // newline.
    Json::Value document;
    renderUnitDocument(record, document);
    Json::FastWriter writer;
    return writer.write(document);
}

quorlax_Data_t sampleRecord()
{
    quorlax_Data_t record;
    // Zeroing the whole record means only the fields set below are nonzero, so the document is the
    // same on every run.
    std::memset(&record, 0, sizeof record);
    record.return_air_temp = 231;
    record.set_humidity = 50;
    record.run_mode = 9;
    record.unit_fault = 1;
    record.update_time = {2026, 12, 15, 6, 48, 53};
    return record;
}

// 120 ms is added to whole seconds so that the timestamps below must show the fraction as ".120".
const system_clock::time_point kCompletion = system_clock::time_point(seconds(1797317333)) +
                                             milliseconds(120);

TEST(Payloads, StateIsTheDocumentMemberForMemberWithDataIdAndCompletionTime)
{
    const std::string document = documentTextOf(sampleRecord());
    // This checks the premise of the test: if the writer did not escape non-ASCII, the UTF-8
    // checks at the end would prove nothing.
    ASSERT_NE(document.find("\\u"), std::string::npos) << "the document escapes non-ASCII";
    const std::string state = statePayload(12, document, kCompletion);

    const Json::Value original = jsonText(document);
    const Json::Value published = jsonText(state);
    // Members are compared as parsed values, so key order and the way the text is spelled do not
    // matter.
    for (const auto& name : original.getMemberNames()) {
        EXPECT_EQ(published[name], original[name]) << name;
    }
    // The two extra members are dataId and completedAt; with the flag left out, fromHistory is not
    // added.
    EXPECT_EQ(published.size(), original.size() + 2);
    EXPECT_EQ(published["dataId"].asUInt(), 12u);
    EXPECT_EQ(published["completedAt"].asString(), "2026-12-15T06:48:53.120Z");
    // The full double must survive unchanged, not rounded to a shorter text.
    EXPECT_DOUBLE_EQ(published["回风温度"].asDouble(), 23.100000381469727);
    // Written as UTF-8, not as escapes.
    EXPECT_EQ(state.find("\\u"), std::string::npos);
    EXPECT_NE(state.find("送风（加湿）"), std::string::npos);
}

TEST(Payloads, AStateThatIsNotADocumentIsRefused)
{
    // "null" parses but is not an object, and "{broken" does not parse; both must throw.
    EXPECT_THROW(statePayload(1, "null\n", kCompletion), std::invalid_argument);
    EXPECT_THROW(statePayload(1, "{broken", kCompletion), std::invalid_argument);
}

TEST(Payloads, ActiveAlarmsAndEvents)
{
    const Json::Value alarms = jsonText(alarmsPayload(
        4, {{"0153001001", "整机故障", kCompletion}, {"0153014001", "电源故障", kCompletion}}));
    EXPECT_EQ(alarms["dataId"].asUInt(), 4u);
    ASSERT_EQ(alarms["alarms"].size(), 2u);
    EXPECT_EQ(alarms["alarms"][0]["id"].asString(), "0153001001");
    EXPECT_EQ(alarms["alarms"][0]["name"].asString(), "整机故障");
    EXPECT_EQ(alarms["alarms"][1]["since"].asString(), "2026-12-15T06:48:53.120Z");
    // An empty list still produces an "alarms" member, as an empty array rather than null or
    // missing.
    EXPECT_EQ(jsonText(alarmsPayload(4, {}))["alarms"], Json::Value(Json::arrayValue));

    const Json::Value raised =
        jsonText(eventPayload(41, 4, alarmEvent(true, "0153001001", "整机故障", kCompletion)));
    EXPECT_EQ(raised["seq"].asInt64(), 41);
    EXPECT_EQ(raised["dataId"].asUInt(), 4u);
    EXPECT_EQ(raised["type"].asString(), "alarmRaised");
    EXPECT_EQ(raised["alarmId"].asString(), "0153001001");
    EXPECT_EQ(raised["name"].asString(), "整机故障");
    // The first argument of alarmEvent picks "alarmRaised" when true and "alarmCleared" when
    // false.
    EXPECT_EQ(jsonText(eventPayload(1, 4, alarmEvent(false, "a", "b", kCompletion)))["type"],
              "alarmCleared");

    const Json::Value report =
        jsonText(eventPayload(42, 4, changeReportEvent("0151011001", 23.5, kCompletion)));
    EXPECT_EQ(report["type"].asString(), "changeReport");
    EXPECT_EQ(report["signalId"].asString(), "0151011001");
    EXPECT_DOUBLE_EQ(report["value"].asDouble(), 23.5);
    EXPECT_EQ(report["time"].asString(), "2026-12-15T06:48:53.120Z");
}

TEST(Payloads, StoredStateIsMarkedAndALimitAlarmCarriesItsValueAndLimit)
{
    const Json::Value stored = jsonText(statePayload(1, "{\"回风温度\":23.5}", kCompletion, true));
    EXPECT_TRUE(stored["fromHistory"].asBool());
    // fromHistory is written only when the flag is true; by default the member is absent.
    EXPECT_FALSE(jsonText(statePayload(1, "{}", kCompletion)).isMember("fromHistory"));

    const Json::Value alarms = jsonText(alarmsPayload(
        4, {{"0151011001001", "回风温度 above 28 (level 3)", kCompletion, "30.5", "28"},
            {"0153015001", "整机故障", kCompletion, "", ""}}));
    EXPECT_EQ(alarms["alarms"][0]["value"].asString(), "30.5");
    EXPECT_EQ(alarms["alarms"][0]["limit"].asString(), "28");
    // Empty value and limit strings leave both members out of that alarm entry.
    EXPECT_FALSE(alarms["alarms"][1].isMember("limit")) << alarms;
}

}  // namespace
