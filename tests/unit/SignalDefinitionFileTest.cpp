// The INI signal-definition file: the comma rules of [AI] and [ALARM], what
// stays loaded when a section is missing, reader errors, reloading.

#include "DeviceHarness.h"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <gtest/gtest.h>

namespace {

using SignalPair = std::pair<std::string, std::string>;

// Each test gets its own working directory and a harness built with 7; load overwrites the same
// INI path, so repeated loads act on one device.
class SignalDefinitionFile : public testing::Test {
protected:
    // Writes ./ini/quorlax.ini and runs InitSetting in mode 1; returns the log.
    std::string load(const std::string& content)
    {
        workDir.write("ini/quorlax.ini", content);
        return captureStdout([&] { harness.device.InitSetting(Json::Value()); });
    }

    ScopedWorkDir workDir;
    DeviceHarness harness{7};
};

TEST_F(SignalDefinitionFile, AiValueIsSplitAtTheFirstComma)
{
    struct Case {
        const char* key;
        const char* value;
        SignalPair expected;
    };
    const Case cases[] = {
        {"plain", "0151011001,回风温度", {"0151011001", "回风温度"}},
        {"twoCommas", "0151011001,回风,温度", {"0151011001", "回风,温度"}},
        {"endsInComma", "0151011001,", {"0151011001", ""}},
        {"noComma", "0151011001", {"0151011001", "0151011001"}},
        {"empty", "", {"", ""}},
        {"startsWithComma", ",回风温度", {"", "回风温度"}},
        {"innerBlanks", "  0151011001 , 回风温度  ", {"0151011001 ", " 回风温度"}},
    };
    std::string ai = "[AI]\n";
    for (const Case& c : cases) {
        ai += std::string(c.key) + " = " + c.value + "\n";
    }
    load(ai + "[ALARM]\n整机故障 = 0153015001\n");
    // Empty and comma-only values still create entries, so the map holds one entry per case.
    ASSERT_EQ(harness.device.aiSignalIdMap_.size(), std::size(cases));
    for (const Case& c : cases) {
        EXPECT_EQ(harness.device.aiSignalIdMap_.at(c.key), c.expected) << c.key;
    }
}

TEST_F(SignalDefinitionFile, AlarmValueKeepsOnlyTheTextBeforeTheFirstComma)
{
    struct Case {
        const char* key;
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"整机故障", "0153015001", "0153015001"},
        {"过滤器堵塞", "0153019001,过滤器堵塞", "0153019001"},
        {"地面有水报警", "0153020001,a,b", "0153020001"},
        {"内风机故障", "", ""},
        {"压缩机故障", ",0153026001", ""},
    };
    std::string alarm = "[ALARM]\n";
    for (const Case& c : cases) {
        alarm += std::string(c.key) + "=" + c.value + "\n";
    }
    load("[AI]\n回风温度 = 0151011001,回风温度\n" + alarm);
    ASSERT_EQ(harness.device.alarmSignalIdMap_.size(), std::size(cases));
    for (const Case& c : cases) {
        EXPECT_EQ(harness.device.alarmSignalIdMap_.at(c.key), c.expected) << c.key;
    }
}

TEST_F(SignalDefinitionFile, LogsEachAlarmInFileOrderThenTheSummaryInKeyOrder)
{
    const std::string out = load(
        "; comment\n"
        "# another comment\n"
        "[AI]\n"
        "送风温度 = 0151013001,送风温度\n"
        "回风温度 = 0151011001,回风温度\n"
        "[ALARM]\n"
        "过滤器堵塞 = 0153019001,filter\n"
        "整机故障 = 0153015001\n");
    // Map order is byte order of the UTF-8 keys: 回 (E5 9B 9E) before 送 (E9 80 81).
    EXPECT_EQ(out,
              "parse ini/yaml filename:./ini/quorlax.ini\n"
              "alarmSignalIdMap_ 过滤器堵塞 : 0153019001\n"
              "alarmSignalIdMap_ 整机故障 : 0153015001\n"
              "AI 7\n"
              "first:回风温度 second:0151011001 name:回风温度\n"
              "first:送风温度 second:0151013001 name:送风温度\n");
}

// The keys in [SITE], [DI] and before the first section match ones in [AI] and [ALARM], yet only
// the [AI] and [ALARM] entries are loaded.
TEST_F(SignalDefinitionFile, OtherSectionsAndEntriesBeforeTheFirstSectionAreNotUsed)
{
    load("version = 3\n"
         "[SITE]\n回风温度 = 0000000000\n"
         "[AI]\n回风温度 = 0151011001,回风温度\n"
         "[ALARM]\n整机故障 = 0153015001\n"
         "[DI]\n整机故障 = 0000000000\n");
    EXPECT_EQ(harness.device.aiSignalIdMap_,
              (std::map<std::string, SignalPair>{{"回风温度", {"0151011001", "回风温度"}}}));
    EXPECT_EQ(harness.device.alarmSignalIdMap_,
              (std::map<std::string, std::string>{{"整机故障", "0153015001"}}));
}

TEST_F(SignalDefinitionFile, MissingOrEmptyAiLoadsNothing)
{
    const char* files[] = {
        "[ALARM]\n整机故障 = 0153015001\n",
        "[AI]\n[ALARM]\n整机故障 = 0153015001\n",
        "[ai]\n回风温度 = 0151011001,回风温度\n[ALARM]\n整机故障 = 0153015001\n",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        DeviceHarness fresh(7);
        workDir.write("ini/quorlax.ini", file);
        std::string message;
        // Capture starts outside the try, so GetCapturedStdout is reached even when InitSetting
        // throws.
        testing::internal::CaptureStdout();
        try {
            fresh.device.InitSetting(Json::Value());
        } catch (const boost::property_tree::ptree_bad_path& error) {
            message = error.what();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(message, "No such node (AI)");
        EXPECT_EQ(out, "parse ini/yaml filename:./ini/quorlax.ini\n");
        EXPECT_TRUE(fresh.device.aiSignalIdMap_.empty());
        EXPECT_TRUE(fresh.device.alarmSignalIdMap_.empty());
    }
}

TEST_F(SignalDefinitionFile, MissingOrEmptyAlarmKeepsTheNewAiEntries)
{
    load("[AI]\n回风温度 = 0151011001,回风温度\n[ALARM]\n整机故障 = 0153015001\n");
    const char* files[] = {
        "[AI]\n送风温度 = 0151013001,送风温度\n",
        "[AI]\n送风温度 = 0151013001,送风温度\n[ALARM]\n",
        "[AI]\n送风温度 = 0151013001,送风温度\n[Alarm]\n整机故障 = 0153099001\n",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        workDir.write("ini/quorlax.ini", file);
        std::string message;
        testing::internal::CaptureStdout();
        try {
            harness.device.InitSetting(Json::Value());
        } catch (const boost::property_tree::ptree_bad_path& error) {
            message = error.what();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(message, "No such node (ALARM)");
        // No summary after the failure.
        EXPECT_EQ(out, "parse ini/yaml filename:./ini/quorlax.ini\n");
        // The new AI entry is kept and the old one stays, giving 2; the alarm table is left as the
        // first load set it.
        EXPECT_EQ(harness.device.aiSignalIdMap_.size(), 2u);
        EXPECT_EQ(harness.device.aiSignalIdMap_.at("送风温度").first, "0151013001");
        EXPECT_EQ(harness.device.alarmSignalIdMap_,
                  (std::map<std::string, std::string>{{"整机故障", "0153015001"}}));
    }
}

TEST_F(SignalDefinitionFile, MalformedFileEndsWithTheReaderErrorAndLoadsNothing)
{
    struct Case {
        const char* content;
        const char* message;
    };
    const Case cases[] = {
        {"[AI]\n回风温度 = 1,a\n回风温度 = 2,b\n[ALARM]\n整机故障 = 1\n",
         "./ini/quorlax.ini(3): duplicate key name"},
        {"[AI]\n回风温度 = 1,a\n[ALARM]\n整机故障 = 1\n[AI]\n送风温度 = 2,b\n",
         "./ini/quorlax.ini(5): duplicate section name"},
        {"[AI]\n回风温度 = 1,a\n[ALARM]\n整机故障\n",
         "./ini/quorlax.ini(4): '=' character not found in line"},
        {"[AI\n回风温度 = 1,a\n[ALARM]\n整机故障 = 1\n",
         "./ini/quorlax.ini(1): unmatched '['"},
        {"[AI]\n = 1,a\n[ALARM]\n整机故障 = 1\n", "./ini/quorlax.ini(2): key expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh device per case, so the empty tables cannot come from an earlier case.
        DeviceHarness fresh(7);
        workDir.write("ini/quorlax.ini", c.content);
        std::string message;
        testing::internal::CaptureStdout();
        try {
            fresh.device.InitSetting(Json::Value());
        } catch (const boost::property_tree::ini_parser_error& error) {
            message = error.what();
        }
        // The captured log is discarded; only the exception text is checked.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(message, c.message);
        EXPECT_TRUE(fresh.device.aiSignalIdMap_.empty());
        EXPECT_TRUE(fresh.device.alarmSignalIdMap_.empty());
    }
}

TEST_F(SignalDefinitionFile, KeysThatDifferOnlyInCaseAreDistinct)
{
    load("[AI]\nReturnAir = 0151011001,a\nreturnair = 0151011002,b\n"
         "[ALARM]\nUnitFault = 0153015001\nunitfault = 0153015002\n");
    EXPECT_EQ(harness.device.aiSignalIdMap_.at("ReturnAir").first, "0151011001");
    EXPECT_EQ(harness.device.aiSignalIdMap_.at("returnair").first, "0151011002");
    EXPECT_EQ(harness.device.alarmSignalIdMap_.at("UnitFault"), "0153015001");
    EXPECT_EQ(harness.device.alarmSignalIdMap_.at("unitfault"), "0153015002");
    // The alarm table holds only the file's keys; nothing else is added.
    EXPECT_EQ(harness.device.alarmSignalIdMap_.count("整机故障"), 0u);
}

TEST_F(SignalDefinitionFile, ReloadingTheSameFileChangesNothingAndLogsAgain)
{
    const std::string file =
        "[AI]\n回风温度 = 0151011001,回风温度\n[ALARM]\n整机故障 = 0153015001\n";
    const std::string first = load(file);
    const auto ai = harness.device.aiSignalIdMap_;
    const auto alarms = harness.device.alarmSignalIdMap_;
    const std::string second = load(file);
    EXPECT_EQ(second, first);
    EXPECT_EQ(harness.device.aiSignalIdMap_, ai);
    EXPECT_EQ(harness.device.alarmSignalIdMap_, alarms);
}

TEST_F(SignalDefinitionFile, LaterFileOverwritesAndAddsButNeverRemoves)
{
    load("[AI]\n回风温度 = 0151011001,回风温度\n送风温度 = 0151013001,送风温度\n"
         "[ALARM]\n整机故障 = 0153015001\n电源故障 = 0153036001\n");
    const std::string out =
        load("[AI]\n回风温度 = 0151011009,回风温度2\n回风湿度 = 0151012001,回风湿度\n"
             "[ALARM]\n整机故障 = 0153015009\n");
    EXPECT_EQ(harness.device.aiSignalIdMap_,
              (std::map<std::string, SignalPair>{
                  {"回风温度", {"0151011009", "回风温度2"}},
                  {"回风湿度", {"0151012001", "回风湿度"}},
                  {"送风温度", {"0151013001", "送风温度"}},
              }));
    EXPECT_EQ(harness.device.alarmSignalIdMap_,
              (std::map<std::string, std::string>{{"整机故障", "0153015009"},
                                                  {"电源故障", "0153036001"}}));
    // The summary covers the whole table, the entry of the first file too.
    EXPECT_NE(out.find("first:送风温度 second:0151013001 name:送风温度\n"), std::string::npos);
}

TEST_F(SignalDefinitionFile, TablesStayWhenALaterCallSelectsAnotherMode)
{
    load("[AI]\n回风温度 = 0151011001,回风温度\n[ALARM]\n整机故障 = 0153015001\n");
    Json::Value config;
    config["appSetting"]["b_mode"] = "5";
    captureStdout([&] { harness.device.InitSetting(config); });
    EXPECT_EQ(harness.device.aiSignalIdMap_.size(), 1u);
    EXPECT_EQ(harness.device.alarmSignalIdMap_.size(), 1u);
}

}  // namespace
