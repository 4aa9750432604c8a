// What the host prints for people.

#include "site/ConsoleReport.h"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace {

// The host's own times (ISO 8601 with the offset) as "<time>".
std::string withTimesMarked(const std::string& text)
{
    // Needs two-digit fields and an offset, e.g. 2024-03-05T08:07:09+08:00, so the document's own
    // "2024-3-5 8:7:9" is never marked.
    static const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
    return std::regex_replace(text, kIsoTime, "<time>");
}

TEST(ConsoleReport, WidthCountsWideCharactersTwice)
{
    // Wide characters count two columns: four make 8, and the full-width brackets in the
    // six-character label count two as well, giving 12. The degree sign counts one, so "°C" is 2.
    EXPECT_EQ(displayWidth(""), 0u);
    EXPECT_EQ(displayWidth("abc 1.5"), 7u);
    EXPECT_EQ(displayWidth("回风温度"), 8u);
    EXPECT_EQ(displayWidth("制冷（加湿）"), 12u);
    EXPECT_EQ(displayWidth("°C"), 2u);
}

TEST(ConsoleReport, SignalsShowNumbersThenStatesThenActiveAlarms)
{
    Json::Value document;
    document["更新时间"] = "2024-3-5 8:7:9";
    // The float 23.1 widened to double; the report prints it as 23.1.
    document["回风温度"] = 23.100000381469727;
    document["送风湿度"] = 58.0;
    document["通讯心跳"] = 7.0;
    document["运行模式"] = "制冷";
    document["整机故障"] = "告警";
    document["电源故障"] = "正常";
    document["AlertArray"]["整机故障"] = true;
    document["AlertArray"]["电源故障"] = false;
    std::ostringstream out;
    ConsoleReport(out).signals(4, document);
    // Cells 30 columns wide, two apart; a Chinese character takes two.
    const std::string afterTemperature(30 - 13 + 2, ' ');
    const std::string afterHumidity(30 - 11 + 2, ' ');
    // The time is the host's, not the document's.
    EXPECT_EQ(withTimesMarked(out.str()), "cycle 4 completed at <time>\n"
                         "  回风温度 23.1" + afterTemperature + "送风湿度 58" + afterHumidity +
                         "通讯心跳 7\n"
                         "  运行模式 制冷\n"
                         "  alarms: 整机故障\n");
}

TEST(ConsoleReport, NoActiveAlarmSaysNone)
{
    Json::Value document;
    document["AlertArray"]["整机故障"] = false;
    document["整机故障"] = "正常";
    std::ostringstream out;
    ConsoleReport(out).signals(1, document);
    // With every AlertArray entry false the line reads "none".
    EXPECT_EQ(withTimesMarked(out.str()), "cycle 1 completed at <time>\n  alarms: none\n");
}

TEST(ConsoleReport, ActiveLimitAlarmsJoinTheAlarmsLine)
{
    Json::Value document;
    document["AlertArray"]["整机故障"] = false;
    std::ostringstream out;
    // The limit alarms passed as the third argument fill the alarms line even though AlertArray
    // holds no active alarm.
    ConsoleReport(out).signals(2, document, {"回风温度 [0161011101]"});
    EXPECT_EQ(withTimesMarked(out.str()),
              "cycle 2 completed at <time>\n  alarms: 回风温度 [0161011101]\n");
}

TEST(ConsoleReport, AlarmChangesAndChangeReports)
{
    std::ostringstream out;
    ConsoleReport report(out);
    // An empty detail adds nothing; a non-empty one follows the bracketed code, and each line ends
    // with the host's time.
    report.alarmChanges({{true, "0153036001", "电源故障", ""},
                         {false, "0151011001001", "回风温度", "value 28"}});
    // With an empty name only the bracketed code is printed; the float 0.1 prints as 0.1.
    report.changeReports({{"0151011001", "回风温度", 23.5f}, {"X", "", 0.1f}});
    EXPECT_EQ(withTimesMarked(out.str()),
              "alarm raised: 电源故障 [0153036001] at <time>\n"
              "alarm cleared: 回风温度 [0151011001001] value 28 at <time>\n"
              "change report: 回风温度 [0151011001] 23.5\n"
              "change report: [X] 0.1\n");
}

TEST(ConsoleReport, WriteResults)
{
    std::ostringstream out;
    ConsoleReport report(out);
    WriteRequest single{13, {170}};
    WriteRequest multiple{7, {1, 2}};
    // The status picks the wording: 1 acknowledged, 3 a different echo, -1 no answer; several
    // values are joined with commas. No time is printed, so the output is compared as is.
    report.writeResult(single, 1);
    report.writeResult(multiple, 3);
    report.writeResult(single, -1);
    EXPECT_EQ(out.str(),
              "write 13=170: acknowledged by the unit (1)\n"
              "write 7=1,2: the unit echoed something else (3)\n"
              "write 13=170: no answer from the unit (-1)\n");
}

TEST(ConsoleReport, Statistics)
{
    PollStatistics statistics;
    statistics.cycles = 5;
    statistics.completed = 4;
    statistics.failed = 1;
    statistics.replies = 57;
    statistics.failures = 1;
    // 2049 ms prints as "2.0 s" with one decimal, and the retries left unset print as 0.
    statistics.elapsed = std::chrono::milliseconds(2049);
    statistics.interrupted = true;
    std::ostringstream out;
    ConsoleReport(out).statistics(statistics);
    EXPECT_EQ(withTimesMarked(out.str()),
              "statistics: 5 cycles, 4 completed, 1 failed; 57 replies, 1 failed "
              "requests, 0 retries; 2.0 s from <time> to <time> (interrupted)\n");
}

TEST(ConsoleReport, OneCycleIsSingular)
{
    PollStatistics statistics;
    statistics.cycles = 1;
    statistics.completed = 1;
    std::ostringstream out;
    ConsoleReport(out).statistics(statistics);
    // A count of one uses the singular "cycle".
    EXPECT_EQ(out.str().rfind("statistics: 1 cycle, 1 completed, 0 failed;", 0), 0u)
        << out.str();
}

TEST(ConsoleReport, DocumentLinesEndWithOneNewline)
{
    std::ostringstream out;
    ConsoleReport report(out);
    // A newline is added only when missing, so the first line keeps one and "null" gains one.
    report.documentLine("{\"a\":1}\n");
    report.documentLine("null");
    EXPECT_EQ(out.str(), "{\"a\":1}\nnull\n");
}

}  // namespace
