// The signal-definition mode of a unit is the device's own reading of its
// configuration, and every outlet shows the unit in that same mode: the
// MQTT outlet's alarm list, the web outlet's signal IDs and /metrics. Odd
// configurations are where copies of the rule drifted apart.

#include "ChildProcess.h"
#include "DeviceHarness.h"
#include "HttpClient.h"
#include "StatusSiteSupport.h"
#include "config/SignalDefinition.h"
#include "http/SignalIds.h"
#include "mqtt/BoundAlarms.h"
#include "site/SiteLayout.h"
#include "site/UnitAlarmList.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

namespace {

struct OddConfiguration {
    const char* label;
    const char* appSetting;  // JSON text of "appSetting", or null for none
    int mode;                // the mode the device runs in
};

const OddConfiguration kConfigurations[] = {
    {"appSetting not an object", "\"x\"", 1},
    {"b_mode true", "{\"b_mode\": true}", 0},
    {"b_mode text 5", "{\"b_mode\": \"5\"}", 5},
    {"b_mode 1.7", "{\"b_mode\": 1.7}", 1},
    {"b_mode missing", "{}", 1},
    {"appSetting missing", nullptr, 1},
    {"b_mode 3", "{\"b_mode\": 3}", 3},
};

Json::Value configurationOf(const OddConfiguration& c)
{
    Json::Value config(Json::objectValue);
    if (c.appSetting != nullptr) {
        std::istringstream in(c.appSetting);
        Json::CharReaderBuilder builder;
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(builder, in, &config["appSetting"], &errors)) << errors;
    }
    return config;
}

std::string configText(const Json::Value& config)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, config);
}

// The working directory moved to `folder` for the life of the object.
class WorkingDirectoryAt {
public:
    explicit WorkingDirectoryAt(const std::string& folder)
        : before_(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~WorkingDirectoryAt() { std::filesystem::current_path(before_); }

private:
    std::filesystem::path before_;
};

const std::string kModeOneFolder = std::string(QUORLAX_SOURCE_DIR) + "/examples/mode1";

TEST(SignalDefinitionModeTest, TheDeviceAndEveryOutletTakeTheSameMode)
{
    for (const OddConfiguration& c : kConfigurations) {
        SCOPED_TRACE(c.label);
        const Json::Value config = configurationOf(c);

        // The device reads its file from the working directory.
        DeviceHarness harness(7);
        {
            const WorkingDirectoryAt inFolder(kModeOneFolder);
            captureStdout([&] { harness.device.InitSetting(config); });
        }
        EXPECT_EQ(harness.device.b_mode_, c.mode);
        EXPECT_EQ(signaldefinition::modeOf(config), c.mode);

        // The outlets look in the unit's folder: the same file, read alike.
        UnitLayout unit;
        unit.dataId = 7;
        unit.config = config;
        unit.workDir = kModeOneFolder;
        EXPECT_EQ(unit.mode(), c.mode);
        std::vector<std::string> alarms = boundAlarms(unit, "quorlax");
        const auto ids = signalIdsOf(unit, "quorlax");
        if (c.mode == 1) {
            std::vector<std::string> deviceAlarms;
            for (const auto& [name, id] : harness.device.alarmSignalIdMap_) {
                if (!id.empty()) {
                    deviceAlarms.push_back(name);
                }
            }
            std::sort(alarms.begin(), alarms.end());
            EXPECT_EQ(alarms, deviceAlarms);
            EXPECT_FALSE(alarms.empty());
            std::map<std::string, std::string> deviceIds;
            for (const auto& [member, binding] : harness.device.aiSignalIdMap_) {
                deviceIds[member] = binding.first;
            }
            EXPECT_EQ(ids, deviceIds);
            EXPECT_FALSE(ids.empty());
        } else {
            EXPECT_TRUE(harness.device.alarmSignalIdMap_.empty());
            EXPECT_EQ(alarms.size(), unitAlarmList().size());  // all, from the document
            EXPECT_TRUE(ids.empty());
        }
    }
}

TEST(SignalDefinitionModeTest, AnUnreadableModeIsRefusedByTheDeviceAndShownAsTheDefault)
{
    Json::Value config(Json::objectValue);
    config["appSetting"]["b_mode"] = Json::Value(Json::arrayValue);
    EXPECT_THROW(signaldefinition::chosenMode(config), Json::LogicError);
    EXPECT_EQ(signaldefinition::modeOf(config), 1);
}

TEST(SignalDefinitionModeTest, TheBindingsReaderKeepsTheAnalogPartOfAFileWithoutAlarms)
{
    ScopedWorkDir folder;
    folder.write("ini/7.ini", "[AI]\n回风温度=0151011001,Return air\n");
    signaldefinition::SignalBindings read;
    EXPECT_ANY_THROW(signaldefinition::readSignalBindings("ini/7.ini", read));
    ASSERT_EQ(read.analog.count("回风温度"), 1u);
    EXPECT_EQ(read.analog["回风温度"].first, "0151011001");
    EXPECT_EQ(read.analog["回风温度"].second, "Return air");
    // The device would refuse that file, so nothing of it is shown.
    EXPECT_TRUE(signaldefinition::unitSignalBindings(Json::Value(), folder.path(), 7, "quorlax")
                    .analog.empty());
}

class SignalDefinitionSiteTest : public StatusSiteTest {};

// A site whose units carry the odd configurations: every unit polls, the
// whole site's /metrics is served, and each device says the mode it took.
// The device the web outlet keeps for decoding history says nothing.
TEST_F(SignalDefinitionSiteTest, OddConfigurationsPollAndMetricsAreServed)
{
    BackgroundProgram simulator(
        {QUORLAX_SIM_PROGRAM, "--tcp", "0", "--scenario", "static", "--slave", "1,2,3,4,5,6,7"});
    const std::string where = simulator.readLine();
    ASSERT_FALSE(where.empty());
    const std::string port = where.substr(where.rfind(':') + 1);

    std::string units;
    std::vector<unsigned int> dataIds;
    int slave = 0;
    for (const OddConfiguration& c : kConfigurations) {
        ++slave;
        dataIds.push_back(static_cast<unsigned int>(100 + slave));
        Json::Value config = configurationOf(c);
        units += std::string(units.empty() ? "" : ",\n") +
                 "{\"dataId\": " + std::to_string(100 + slave) + ", \"name\": \"" + c.label +
                 "\", \"slave\": " + std::to_string(slave) +
                 ", \"config\": " + configText(config) + ", \"workDir\": \"" +
                 kModeOneFolder + "\"}";
    }
    const std::string siteFile =
        writeFile("site.json",
                  "{\"site\": \"modes\", \"interval\": 0.3, \"history\": \"history.sqlite\",\n"
                  " \"http\": {\"listen\": \"127.0.0.1:0\"},\n"
                  " \"lines\": [{\"name\": \"gateway\", \"tcp\": {\"host\": \"127.0.0.1\", "
                  "\"port\": " +
                      port + "}, \"units\": [" + units + "]}]}\n");
    RunningSite site = startSite(siteFile, {});
    ASSERT_TRUE(site.waitForData(dataIds)) << site.output();

    const HttpReply metrics = httpRequest(site.port(), "/metrics");
    EXPECT_EQ(metrics.status, 200) << metrics.body;
    for (unsigned int dataId : dataIds) {
        EXPECT_EQ(metricValue(metrics.body, "quorlax_unit_connected", dataId), 1) << dataId;
    }
    EXPECT_EQ(httpRequest(site.port(), "/api/units/101/history").status, 200);

    const ProgramResult result = site.stop();
    const std::string printed = result.out + result.err;
    slave = 0;
    for (const OddConfiguration& c : kConfigurations) {
        ++slave;
        SCOPED_TRACE(c.label);
        const std::string said = "InitSetting " + std::to_string(100 + slave) + " b_mode_:";
        if (c.appSetting != nullptr &&
            std::string(c.appSetting).find("b_mode") != std::string::npos) {
            EXPECT_NE(printed.find(said + std::to_string(c.mode) + "\n"), std::string::npos)
                << printed;
        } else {
            EXPECT_EQ(printed.find(said), std::string::npos) << printed;
        }
    }
    EXPECT_EQ(printed.find("InitSetting 0 "), std::string::npos) << printed;
}

}  // namespace
