// InitSetting: the mode from "appSetting"/"b_mode", the search for the
// signal-definition file, and the hand-over to the host's own settings.

#include "DeviceHarness.h"
#include "JsonText.h"

#include <boost/property_tree/ini_parser.hpp>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A configuration whose only content is appSetting.b_mode set to the given value.
Json::Value withMode(const Json::Value& mode)
{
    Json::Value config;
    config["appSetting"]["b_mode"] = mode;
    return config;
}

// A definition file whose one [AI] signal ID tells which file was read.
std::string iniTagged(const std::string& tag)
{
    // The [AI] entry carries the tag as its signal ID; the [ALARM] entry is the same in every
    // file.
    return "[AI]\n回风温度 = " + tag + ",回风温度\n[ALARM]\n整机故障 = 0153015001\n";
}

// A Unix socket at `path`: it exists, but opening it as a file fails, even
// for root.
void makeSocketAt(const std::string& path)
{
    // bind needs the parent directory to exist, so it is made first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socketFd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must fit in sun_path before strcpy copies it.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing the descriptor leaves the socket's file-system entry behind, which is all the test
    // needs.
    close(socketFd);
}

class DeviceSettings : public testing::Test {
protected:
    // Each test runs in its own temporary directory, so the relative ./ini paths the device
    // searches start empty.
    ScopedWorkDir workDir;
};

TEST_F(DeviceSettings, ModeIsReadTheAtoiWayFromTextOrNumber)
{
    struct Case {
        const char* label;
        Json::Value mode;
        int expected;
    };
    // Parsing follows atoi: leading blanks are skipped, digits after a sign are read up to the
    // first non-digit, and a leading letter, empty text or true gives 0.
    const Case cases[] = {
        {"text 5", "5", 5},
        {"number 5", 5, 5},
        {"real 5.0", 5.0, 5},
        {"blanks before", "  5", 5},
        {"trailing letter", "5x", 5},
        {"leading letter", "x5", 0},
        {"empty text", "", 0},
        {"true", true, 0},
        {"negative", "-3", -3},
        {"text 3", "3", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DeviceHarness harness(7);
        const std::string out = captureStdout([&] { harness.device.InitSetting(withMode(c.mode)); });
        EXPECT_EQ(harness.device.b_mode_, c.expected);
        // Only the first printed line is compared, since what follows depends on the mode.
        EXPECT_EQ(out.substr(0, out.find('\n') + 1),
                  "InitSetting 7 b_mode_:" + std::to_string(c.expected) + "\n");
    }
}

TEST_F(DeviceSettings, ModeOfOtherTypesEndsWithTheJsonTypeError)
{
    const Json::Value array = jsonText("[5]");
    const Json::Value object = jsonText("{\"mode\": 5}");
    for (const Json::Value* mode : {&array, &object}) {
        DeviceHarness harness(7);
        Json::Value config = withMode(*mode);
        config["modbus"]["slave"] = 9;
        // Arrays and objects cannot be turned into a mode, and the JSON library's LogicError ends
        // InitSetting.
        EXPECT_THROW(harness.device.InitSetting(config), Json::LogicError);
        // b_mode_ and slaveAddress_ both keep their starting value of 1, though the config asks
        // for slave 9.
        EXPECT_EQ(harness.device.b_mode_, 1);
        // The host's settings step is never reached.
        EXPECT_EQ(harness.device.slaveAddress_, 1);
    }
}

TEST_F(DeviceSettings, ConfigurationThatIsNoObjectEndsWithTheJsonTypeError)
{
    DeviceHarness harness(7);
    // A top-level array ends InitSetting with the same LogicError.
    EXPECT_THROW(harness.device.InitSetting(jsonText("[1, 2]")), Json::LogicError);
}

TEST_F(DeviceSettings, ModeIsKeptWithoutUsableAppSetting)
{
    // None of these holds an object appSetting with a non-null b_mode, so no mode is read.
    const char* configs[] = {
        "{}",
        "{\"appSetting\": null}",
        "{\"appSetting\": \"5\"}",
        "{\"appSetting\": [5]}",
        "{\"appSetting\": {}}",
        "{\"appSetting\": {\"b_mode\": null}}",
    };
    for (const char* text : configs) {
        SCOPED_TRACE(text);
        DeviceHarness harness(7);
        // The first call sets mode 3; the second, with the config under test, must keep it.
        captureStdout([&] { harness.device.InitSetting(withMode("3")); });
        const std::string out =
            captureStdout([&] { harness.device.InitSetting(jsonText(text)); });
        EXPECT_EQ(harness.device.b_mode_, 3);
        // Mode 3 ran again, and no mode line was written.
        EXPECT_EQ(out, "here 1\n");
    }
}

// A new device starts in mode 1, which searches ./ini for the definition file; here only the
// model-named ini exists.
TEST_F(DeviceSettings, FirstConfigurationWithoutModeSearchesTheDefinitionFile)
{
    DeviceHarness harness(7);
    workDir.write("ini/quorlax.ini", iniTagged("0151011001"));
    const std::string out = captureStdout([&] { harness.device.InitSetting(Json::Value()); });
    EXPECT_EQ(harness.device.b_mode_, 1);
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "parse ini/yaml filename:./ini/quorlax.ini\n");
    EXPECT_EQ(harness.device.aiSignalIdMap_.at("回风温度").first, "0151011001");
}

TEST_F(DeviceSettings, WritesTheDataIdIntoTheRecord)
{
    DeviceHarness harness(0x01020304u);
    captureStdout([&] { harness.device.InitSetting(Json::Value()); });
    const std::uint32_t expected = 0x01020304u;
    // Compared with the host's own byte layout of a uint32_t, so the check holds on either byte
    // order.
    EXPECT_EQ(std::memcmp(harness.recordBytes(), &expected, sizeof expected), 0);
}

// Every candidate from position `first` on exists; the one at `first` wins.
TEST_F(DeviceSettings, EachCandidateWinsOverTheLaterOnes)
{
    // Search order: data-ID names before model names, .yaml before .ini, and ./ini before
    // ./ini/veltra.
    const std::vector<std::string> candidates = {
        "./ini/7.yaml",        "./ini/7.ini",        "./ini/quorlax.yaml",
        "./ini/quorlax.ini",   "./ini/veltra/7.yaml", "./ini/veltra/7.ini",
        "./ini/veltra/quorlax.yaml", "./ini/veltra/quorlax.ini",
    };
    for (std::size_t first = 0; first < candidates.size(); ++first) {
        SCOPED_TRACE(candidates[first]);
        ScopedWorkDir caseDir;
        // Only candidates from first on are written, each tagged with its own index, so the tag
        // read back names the file that won.
        for (std::size_t later = first; later < candidates.size(); ++later) {
            caseDir.write(candidates[later], iniTagged("015101100" + std::to_string(later)));
        }
        DeviceHarness harness(7);
        const std::string out =
            captureStdout([&] { harness.device.InitSetting(Json::Value()); });
        EXPECT_NE(out.find("parse ini/yaml filename:" + candidates[first] + "\n"),
                  std::string::npos);
        EXPECT_EQ(out.find("not found"), std::string::npos);
        // A chosen .yaml file is not parsed, so its case leaves both signal tables empty.
        const bool yaml = candidates[first].size() > 5 &&
                          candidates[first].compare(candidates[first].size() - 5, 5, ".yaml") == 0;
        if (yaml) {
            EXPECT_TRUE(harness.device.aiSignalIdMap_.empty());
            EXPECT_TRUE(harness.device.alarmSignalIdMap_.empty());
        } else {
            EXPECT_EQ(harness.device.aiSignalIdMap_.at("回风温度").first,
                      "015101100" + std::to_string(first));
        }
    }
}

TEST_F(DeviceSettings, DataIdZeroAndTheLargestAreWrittenAsPlainDecimal)
{
    // 0 and 4294967295, the largest unsigned int, must both appear in the file name as plain
    // decimal.
    for (unsigned int dataId : {0u, 4294967295u}) {
        ScopedWorkDir caseDir;
        const std::string own = "./ini/" + std::to_string(dataId) + ".yaml";
        // An empty own-ID yaml takes precedence over the model ini written beside it.
        caseDir.write(own, "");
        caseDir.write("ini/quorlax.ini", iniTagged("0151011001"));
        DeviceHarness harness(dataId);
        const std::string out =
            captureStdout([&] { harness.device.InitSetting(Json::Value()); });
        // The output is just the chosen file and the AI line; the yaml adds no table lines.
        EXPECT_EQ(out, "parse ini/yaml filename:" + own + "\nAI " + std::to_string(dataId) + "\n");
    }
}

TEST_F(DeviceSettings, YamlFileIsChosenButNotReadAndTheTablesStay)
{
    workDir.write("ini/quorlax.ini", iniTagged("0151011001"));
    DeviceHarness harness(7);
    captureStdout([&] { harness.device.InitSetting(Json::Value()); });

    // After a first call loaded the model ini, new own-ID files appear; the yaml wins over the ini
    // beside it.
    workDir.write("ini/7.yaml", "AI:\n  回风温度: 0159999001\n");
    workDir.write("ini/7.ini", iniTagged("0158888001"));
    const std::string out = captureStdout([&] { harness.device.InitSetting(Json::Value()); });

    // The yaml's signal ID is never read: the printed table line and both maps still hold what the
    // first call loaded.
    EXPECT_EQ(out,
              "parse ini/yaml filename:./ini/7.yaml\n"
              "AI 7\n"
              "first:回风温度 second:0151011001 name:回风温度\n");
    EXPECT_EQ(harness.device.aiSignalIdMap_.size(), 1u);
    EXPECT_EQ(harness.device.alarmSignalIdMap_.at("整机故障"), "0153015001");
}

TEST_F(DeviceSettings, NoDefinitionFileWritesThreeLinesAndStillAppliesHostSettings)
{
    DeviceHarness harness(7);
    Json::Value config = withMode("1");
    config["modbus"]["slave"] = 9;
    bool result = false;
    const std::string out = captureStdout([&] { result = harness.device.InitSetting(config); });
    // With no candidate present the search prints a not-found line and an empty file name, yet
    // InitSetting returns true and applies slave 9.
    EXPECT_EQ(out,
              "InitSetting 7 b_mode_:1\n"
              "data_id:7 model:quorlax b ini not found\n"
              "parse ini/yaml filename:\n");
    EXPECT_TRUE(result);
    EXPECT_TRUE(harness.device.aiSignalIdMap_.empty());
    EXPECT_EQ(harness.device.slaveAddress_, 9);
}

TEST_F(DeviceSettings, CandidateThatCannotBeReadIsChosenAndItsErrorEndsInitSetting)
{
    struct Case {
        const char* label;
        void (*make)(const std::string& path);
        const char* message;
    };
    // A socket cannot be opened at all, while a directory opens but fails on its first read,
    // giving two distinct ini_parser_error messages.
    const Case cases[] = {
        {"socket", [](const std::string& path) { makeSocketAt(path); },
         "./ini/7.ini: cannot open file"},
        {"directory",
         [](const std::string& path) { std::filesystem::create_directories(path); },
         "./ini/7.ini(1): read error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedWorkDir caseDir;
        c.make("./ini/7.ini");
        caseDir.write("ini/quorlax.ini", iniTagged("0151011001"));
        DeviceHarness harness(7);
        Json::Value config = withMode("1");
        config["modbus"]["slave"] = 9;
        std::string message;
        // Capture is started and ended by hand so that the printed lines and the caught message
        // are both kept.
        testing::internal::CaptureStdout();
        try {
            harness.device.InitSetting(config);
        } catch (const boost::property_tree::ini_parser_error& error) {
            message = error.what();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(message, c.message);
        // The unreadable own-ID ini is chosen over the model ini, and nothing after the failed
        // parse is printed.
        EXPECT_EQ(out, "InitSetting 7 b_mode_:1\nparse ini/yaml filename:./ini/7.ini\n");
        EXPECT_TRUE(harness.device.aiSignalIdMap_.empty());
        // The host settings are never reached, yet the data ID of 7 was already written to the
        // record.
        EXPECT_EQ(harness.device.slaveAddress_, 1);
        const std::uint32_t recordId = harness.device.data_.data_id;
        EXPECT_EQ(recordId, 7u);
    }
}

TEST_F(DeviceSettings, OtherModesLoadNothing)
{
    workDir.write("ini/quorlax.ini", iniTagged("0151011001"));
    // Modes 0, 2, 4 and 6 load neither the definition file nor the thresholds, though both are
    // offered.
    for (const char* mode : {"0", "2", "4", "6"}) {
        SCOPED_TRACE(mode);
        DeviceHarness harness(7);
        Json::Value config = withMode(mode);
        // A complete threshold entry is offered so the test shows these modes ignore it.
        config["thresholdSetting"] = jsonText(
            R"({"a": {"ID": "0151011001", "SignalName": "回风温度",
                      "UpValue": 28, "UpReconverValue": 27, "UpAlarmLevel": 3}})");
        const std::string out = captureStdout([&] { harness.device.InitSetting(config); });
        EXPECT_EQ(out, std::string("InitSetting 7 b_mode_:") + mode + "\n");
        EXPECT_TRUE(harness.device.aiSignalIdMap_.empty());
        EXPECT_TRUE(harness.device.upThresholdMap_.empty());
    }
}

// A data ID above 2^31 is shown as the unsigned number it is, in every line
// that shows it, never as the negative number of its bits.
TEST_F(DeviceSettings, ADataIdAboveTwoToThe31IsShownUnsigned)
{
    // 3000000000 exceeds 2^31; negative is what the same bits read as a signed int would print.
    constexpr unsigned int kLargeId = 3000000000u;
    const std::string shown = std::to_string(kLargeId);
    const std::string negative = std::to_string(static_cast<int>(kLargeId));
    struct Case {
        const char* label;
        bool withIni;
        Json::Value config;
        std::vector<std::string> linesWithTheId;
    };
    // A mode 3 config whose threshold entry has an ID but no NMAlarmID or SignalNumber, so each
    // missing field is reported with the data ID.
    Json::Value listing = withMode("3");
    listing["thresholdSetting"] = jsonText(R"({"a": {"ID": "0151011001"}})");
    const Case cases[] = {
        {"mode 1 with its file", true, withMode("1"),
         {"InitSetting " + shown + " b_mode_:1", "AI " + shown}},
        {"mode 1 without a file", false, withMode("1"),
         {"InitSetting " + shown + " b_mode_:1",
          "data_id:" + shown + " model:quorlax b ini not found"}},
        {"mode 3 listing", false, listing,
         {"InitSetting " + shown + " b_mode_:3", shown + " NMAlarmID is missing",
          shown + " SignalNumber is missing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedWorkDir caseDir;
        if (c.withIni) {
            caseDir.write("ini/quorlax.ini", iniTagged("0151011001"));
        }
        DeviceHarness harness(kLargeId);
        const std::string out = captureStdout([&] { harness.device.InitSetting(c.config); });
        std::vector<std::string> withId;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // No line may contain the signed form; lines holding the unsigned form are gathered
            // and compared in order with the expected list.
            EXPECT_EQ(line.find(negative), std::string::npos) << line;
            if (line.find(shown) != std::string::npos) {
                withId.push_back(line);
            }
        }
        EXPECT_EQ(withId, c.linesWithTheId) << out;
    }
}

}  // namespace
