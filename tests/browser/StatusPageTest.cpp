// The status page as a user sees it: a real headless Chromium loads the page
// of a running quorlax-host site with two simulated units, and the tests read
// what it rendered. Unit 1 runs the simulator's demo scenario (its alarms rise
// and clear by themselves) in mode 1; unit 2 is a static unit in mode 5, with
// thresholds on the air temperatures, whose registers the test sets over
// Modbus.

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "HeadlessBrowser.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kSourceDir = QUORLAX_SOURCE_DIR;
const std::string kArtefactDir = QUORLAX_BROWSER_ARTEFACTS;
const std::string kStatusLine = "quorlax-host: status page on ";

// Registers of the static unit, and what the page must make of them.
const std::map<int, int> kSteadyRegisters = {
    {1, 235},  // set temperature 23.5
    {2, 55},   // set humidity
    {22, 265}, // return air 26.5
    {23, 47},  // return humidity
    {24, 168}, // supply air 16.8
    {25, 61},  // supply humidity
    {27, 1},   // run state: on
    {28, 2},   // run mode: heating
};
const std::map<std::string, std::string> kSteadyReadings = {
    {"回风温度", "26.5 °C"}, {"回风湿度", "47 %RH"}, {"送风温度", "16.8 °C"},
    {"送风湿度", "61 %RH"},  {"设定温度", "23.5 °C"}, {"设定湿度", "55 %RH"},
    {"运行状态", "开机"},    {"运行模式", "制热"},
};
// examples/mode5: above 28 degC return air is an alarm, below 27 it clears.
const std::string kReturnAirHighAlarm = "0151011001001";

// What the page shows of one unit, read from its rendered DOM.
const char* const kReadUnits = R"(
  [...document.querySelectorAll("section.unit")].map((card) => ({
    dataId: Number(card.dataset.unit),
    online: card.dataset.online,
    heading: card.querySelector("h2").innerText,
    text: card.innerText,
    readings: Object.fromEntries([...card.querySelectorAll("dd[data-signal]")]
        .map((value) => [value.dataset.signal, value.innerText])),
    alarms: [...card.querySelectorAll("li.alarm")].map((item) => item.dataset.alarmId),
    alarmColor: getComputedStyle(card).borderTopColor,
    trendPoints: Number(card.querySelector("svg").dataset.points || 0),
    trendLines: [...card.querySelectorAll("svg path[data-signal]")]
        .map((path) => path.dataset.signal),
    trendNote: card.querySelector(".trend .note").innerText,
  })))";

// quorlax-host's standard output, read on a thread of its own so that the
// host never waits on a full pipe; the tests look at the lines so far.
class HostOutput {
public:
    explicit HostOutput(BackgroundProgram& host)
        : reader_([this, &host] {
              while (!stop_) {
                  std::string line = host.readLine(200ms);
                  if (!line.empty()) {
                      std::lock_guard<std::mutex> lock(mutex_);
                      lines_.push_back(std::move(line));
                  }
              }
          })
    {
    }
    ~HostOutput()
    {
        stop_ = true;
        reader_.join();
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

void writeRegister(const std::string& where, int address, int value)
{
    const auto colon = where.rfind(':');
    modbus_t* context =
        modbus_new_tcp_pi(where.substr(0, colon).c_str(), where.substr(colon + 1).c_str());
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(modbus_connect(context), 0) << "cannot connect to the simulator at " << where;
    modbus_set_slave(context, 1);
    const int wrote = modbus_write_register(context, address, static_cast<std::uint16_t>(value));
    modbus_close(context);
    modbus_free(context);
    ASSERT_EQ(wrote, 1) << "writing register " << address << " of the simulator at " << where;
}

// A line of the site file to a simulator, with one unit configured like
// the example in `exampleFolder`.
std::string lineJson(const std::string& name, const SimulatorProcess& simulator, unsigned dataId,
                     const std::string& unitName, const std::string& exampleFolder)
{
    const std::string& where = simulator.where();
    return R"({"name": ")" + name + R"(", "timeoutMs": 300,
               "tcp": {"host": "127.0.0.1", "port": )" + where.substr(where.rfind(':') + 1) + R"(},
               "units": [{"dataId": )" + std::to_string(dataId) + R"(, "name": ")" + unitName +
           R"(", "slave": 1, "config": ")" + kSourceDir + "/examples/" + exampleFolder +
           R"(/config.json"}]})";
}

void savePng(const std::vector<unsigned char>& png, const std::string& name)
{
    ASSERT_GT(png.size(), 8u);
    const std::vector<unsigned char> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    ASSERT_TRUE(std::equal(signature.begin(), signature.end(), png.begin())) << "not a PNG";
    std::ofstream(kArtefactDir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

class StatusPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        lively_ = std::make_unique<SimulatorProcess>(
            std::vector<std::string>{"--step-ms", "1500", "--random-start", "3"});
        const std::string registers = dir_.write("steady.json", registersJson(kSteadyRegisters));
        steady_ = std::make_unique<SimulatorProcess>(
            std::vector<std::string>{"--scenario", "static", "--registers", registers});
        const std::string site = dir_.write(
            "site.json", R"({"site": "room under test", "interval": 0.5,
                             "history": "history.sqlite", "http": {"listen": "127.0.0.1:0"},)" +
                             siteExtra_ + R"("lines": [)" +
                             lineJson("lively", *lively_, 1, "row A north", "mode1") + "," +
                             lineJson("steady", *steady_, 2, "row B", "mode5") + "]}");
        // The device's own lines on standard error go to a file: nothing reads
        // that pipe while the host runs.
        host_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{
            "/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", dir_.file("host.err"), kHostProgram,
            "--site", site});
        output_ = std::make_unique<HostOutput>(*host_);
        ASSERT_TRUE(waitUntil([&] { return !statusUrl().empty(); }, 30s))
            << "quorlax-host never said where its status page is; it printed:\n"
            << joined(output_->lines());
        browser_ = std::make_unique<HeadlessBrowser>(dir_.file("profile"));
    }

    void TearDown() override
    {
        browser_.reset();
        output_.reset();
        host_.reset();
    }

    std::string statusUrl() const
    {
        for (const auto& line : output_->lines()) {
            if (line.rfind(kStatusLine, 0) == 0) {
                return line.substr(kStatusLine.size());
            }
        }
        return {};
    }

    static std::string joined(const std::vector<std::string>& lines)
    {
        std::string text;
        for (const auto& line : lines) {
            text += line + "\n";
        }
        return text;
    }

    // Opens the page refreshing every second, and marks the page so that a
    // reload (which would lose the mark) shows.
    void openPage(int width = 1100, int height = 900, bool mobile = false)
    {
        browser_->open(statusUrl() + "?refresh=1", width, height, mobile);
        browser_->evaluate("window.loadedOnce = 'yes'");
    }

    Json::Value unit(unsigned dataId)
    {
        for (const auto& shown : browser_->evaluate(kReadUnits)) {
            if (shown["dataId"].asUInt() == dataId) {
                return shown;
            }
        }
        return Json::Value();
    }

    static bool showsAlarm(const Json::Value& shown, const std::string& alarmId)
    {
        for (const auto& id : shown["alarms"]) {
            if (id.asString() == alarmId) {
                return shown["text"].asString().find(alarmId) != std::string::npos;
            }
        }
        return false;
    }

    void expectNotReloaded()
    {
        EXPECT_EQ(browser_->evaluate("window.loadedOnce").asString(), "yes")
            << "the page reloaded itself instead of refreshing its parts";
    }

    // The ID of the alarm named in the host's line "unit 1 (...): alarm raised ID ...".
    std::vector<std::string> alarmLines(unsigned dataId, const std::string& change) const
    {
        std::vector<std::string> ids;
        const std::string unitPrefix = "unit " + std::to_string(dataId) + " (";
        const std::string marker = "): alarm " + change + " ";
        for (const auto& line : output_->lines()) {
            const auto at = line.find(marker);
            if (line.rfind(unitPrefix, 0) == 0 && at != std::string::npos) {
                const auto start = at + marker.size();
                ids.push_back(line.substr(start, line.find(' ', start) - start));
            }
        }
        return ids;
    }

    ScratchDir dir_;
    std::string siteExtra_;  // more members of the site file, each with its comma
    std::unique_ptr<SimulatorProcess> lively_;
    std::unique_ptr<SimulatorProcess> steady_;
    std::unique_ptr<BackgroundProgram> host_;
    std::unique_ptr<HostOutput> output_;
    std::unique_ptr<HeadlessBrowser> browser_;
};

TEST_F(StatusPage, ListsBothUnitsWithTheirReadingsAndTrends)
{
    openPage();
    ASSERT_TRUE(waitUntil(
        [&] {
            const Json::Value lively = unit(1);
            const Json::Value steady = unit(2);
            return lively["online"] == "true" && steady["online"] == "true" &&
                   lively["trendPoints"].asInt() >= 2 && steady["trendPoints"].asInt() >= 2;
        },
        30s))
        << browser_->evaluate(kReadUnits).toStyledString();

    const Json::Value steady = unit(2);
    EXPECT_NE(steady["heading"].asString().find("row B"), std::string::npos);
    EXPECT_NE(steady["heading"].asString().find("data ID 2"), std::string::npos);
    EXPECT_NE(steady["heading"].asString().find("online"), std::string::npos);
    EXPECT_NE(steady["text"].asString().find("last cycle"), std::string::npos);
    for (const auto& [signal, text] : kSteadyReadings) {
        EXPECT_EQ(steady["readings"][signal].asString(), text) << signal;
    }
    EXPECT_NE(steady["text"].asString().find("no active alarm"), std::string::npos);

    // The demo unit's air wanders within a room's bounds; its readings are
    // numbers in the page, not placeholders.
    const Json::Value lively = unit(1);
    EXPECT_NE(lively["heading"].asString().find("row A north"), std::string::npos);
    EXPECT_NE(lively["heading"].asString().find("data ID 1"), std::string::npos);
    for (const std::string signal : {"回风温度", "送风温度"}) {
        const std::string text = lively["readings"][signal].asString();
        ASSERT_GT(text.size(), 3u) << signal;
        EXPECT_EQ(text.substr(text.size() - 3), "°C") << signal << ": " << text;
        const double value = std::stod(text);
        EXPECT_GE(value, 8.0) << signal;
        EXPECT_LE(value, 30.0) << signal;
    }
    EXPECT_EQ(lively["readings"]["运行状态"].asString(), "开机");

    // Each trend draws the four air values from the history.
    for (const Json::Value& shown : {lively, steady}) {
        std::vector<std::string> lines;
        for (const auto& line : shown["trendLines"]) {
            lines.push_back(line.asString());
        }
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{"回风温度", "回风湿度", "送风温度", "送风湿度"}))
            << shown["dataId"].asUInt();
        EXPECT_EQ(shown["trendNote"].asString(), "") << shown["dataId"].asUInt();
    }

    savePng(browser_->screenshotPng(), "status-page.png");

    // The longer windows come from the same history, thinned by the server.
    browser_->evaluate(R"(document.querySelector('button[data-window="604800"]').click())");
    ASSERT_TRUE(waitUntil(
        [&] {
            const Json::Value shown = unit(2);
            return shown["trendPoints"].asInt() >= 1 && shown["trendNote"].asString().empty() &&
                   browser_->evaluate(R"(document.querySelector('button[data-window="604800"]')
                                              .getAttribute("aria-pressed"))")
                           .asString() == "true";
        },
        15s))
        << unit(2).toStyledString();
    expectNotReloaded();

    // On a phone the cards stack; the page is as wide as the screen.
    openPage(390, 844, true);
    ASSERT_TRUE(waitUntil([&] { return unit(2)["readings"]["回风温度"] == "26.5 °C"; }, 15s));
    EXPECT_LE(browser_->evaluate("document.documentElement.scrollWidth").asInt(), 390)
        << "the page is wider than a phone's screen";
    savePng(browser_->screenshotPng(), "status-page-phone.png");
}

TEST_F(StatusPage, AThresholdAlarmAppearsHighlightedAndGoesWhenItClears)
{
    openPage();
    ASSERT_TRUE(waitUntil([&] { return unit(2)["readings"]["回风温度"] == "26.5 °C"; }, 30s))
        << unit(2).toStyledString();
    const std::string quietColor = unit(2)["alarmColor"].asString();
    ASSERT_FALSE(showsAlarm(unit(2), kReturnAirHighAlarm));

    writeRegister(steady_->where(), 22, 295);  // return air 29.5, above 28
    ASSERT_TRUE(waitUntil([&] { return showsAlarm(unit(2), kReturnAirHighAlarm); }, 20s))
        << unit(2).toStyledString() << joined(output_->lines());
    const Json::Value alarmed = unit(2);
    EXPECT_EQ(alarmed["readings"]["回风温度"].asString(), "29.5 °C");
    EXPECT_NE(alarmed["alarmColor"].asString(), quietColor) << "the alarm is not highlighted";
    EXPECT_FALSE(showsAlarm(unit(1), kReturnAirHighAlarm)) << "the alarm shows on the wrong unit";

    writeRegister(steady_->where(), 22, 240);  // 24.0, below the recovery value 27
    ASSERT_TRUE(waitUntil([&] { return !showsAlarm(unit(2), kReturnAirHighAlarm); }, 20s))
        << unit(2).toStyledString();
    EXPECT_EQ(unit(2)["readings"]["回风温度"].asString(), "24.0 °C");
    EXPECT_EQ(unit(2)["alarmColor"].asString(), quietColor);
    expectNotReloaded();
}

TEST_F(StatusPage, AnAlarmTheSimulatorRaisesAppearsAfterARefreshAndGoesWhenItClears)
{
    openPage();
    // The demo raises an alarm now and then and clears it a few steps later.
    // Take the first one the host reports that the page shows while it is
    // active (a very short one may come and go between two refreshes).
    std::string alarmId;
    const auto until = Clock::now() + 90s;
    std::size_t looked = 0;
    while (alarmId.empty() && Clock::now() < until) {
        const auto raised = alarmLines(1, "raised");
        if (raised.size() == looked) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        const std::string candidate = raised[looked++];
        const auto clearedBefore = alarmLines(1, "cleared").size();
        if (waitUntil(
                [&] {
                    return showsAlarm(unit(1), candidate) ||
                           alarmLines(1, "cleared").size() > clearedBefore;
                },
                15s) &&
            showsAlarm(unit(1), candidate)) {
            alarmId = candidate;
        }
    }
    ASSERT_FALSE(alarmId.empty())
        << "no alarm of the simulator showed on the page; the host said:\n"
        << joined(output_->lines());
    EXPECT_FALSE(showsAlarm(unit(2), alarmId));

    ASSERT_TRUE(waitUntil(
        [&] {
            const auto cleared = alarmLines(1, "cleared");
            return std::find(cleared.begin(), cleared.end(), alarmId) != cleared.end();
        },
        60s))
        << "the simulator never cleared " << alarmId;
    ASSERT_TRUE(waitUntil([&] { return !showsAlarm(unit(1), alarmId); }, 15s))
        << unit(1).toStyledString();
    expectNotReloaded();
}

TEST_F(StatusPage, AUnitWhoseSimulatorStopsShowsOfflineAndAStoppedControllerIsReported)
{
    openPage();
    ASSERT_TRUE(waitUntil(
        [&] { return unit(2)["online"] == "true" && unit(1)["online"] == "true"; }, 30s))
        << browser_->evaluate(kReadUnits).toStyledString();

    steady_->program().sendSignal(SIGTERM);
    EXPECT_EQ(steady_->program().wait().exitStatus, 0);
    ASSERT_TRUE(waitUntil([&] { return unit(2)["online"] == "false"; }, 30s))
        << unit(2).toStyledString();
    const Json::Value offline = unit(2);
    EXPECT_NE(offline["heading"].asString().find("offline"), std::string::npos);
    // The last values stay, with the time they were read.
    EXPECT_EQ(offline["readings"]["回风温度"].asString(), "26.5 °C");
    EXPECT_NE(offline["text"].asString().find("last cycle"), std::string::npos);
    EXPECT_EQ(unit(1)["online"].asString(), "true") << "the other unit went offline too";
    expectNotReloaded();
    savePng(browser_->screenshotPng(), "status-page-offline.png");

    // When the controller itself goes away the page says so and keeps what it showed.
    output_.reset();
    host_->sendSignal(SIGTERM);
    EXPECT_EQ(host_->wait().exitStatus, 0);
    const char* const problem = R"(document.getElementById("problem").innerText)";
    ASSERT_TRUE(waitUntil(
        [&] {
            return browser_->evaluate(problem).asString().find("does not answer") !=
                   std::string::npos;
        },
        20s))
        << browser_->evaluate(problem).asString();
    EXPECT_EQ(unit(2)["readings"]["回风温度"].asString(), "26.5 °C");
    EXPECT_FALSE(unit(1)["readings"]["回风温度"].asString().empty());
    expectNotReloaded();
}

// The same site publishing to a broker of its own.
class StatusPageWithBroker : public StatusPage {
protected:
    StatusPageWithBroker() : broker_(std::make_unique<BrokerProcess>(dir_.path()))
    {
        siteExtra_ = R"("mqtt": {"url": ")" + broker_->url() + R"(", "reconnectMaxSeconds": 1},)";
    }
    std::unique_ptr<BrokerProcess> broker_;
};

TEST_F(StatusPageWithBroker, TheBacklogOfReadingsForTheBrokerShowsAndDrains)
{
    openPage();
    const char* const broker = R"(document.getElementById("broker").innerText)";
    ASSERT_TRUE(waitUntil(
        [&] { return browser_->evaluate(broker).asString().find("broker connected, 0 readings") == 0; },
        30s))
        << browser_->evaluate(broker).asString();

    // The broker goes away: readings wait, and the page tells how many and
    // how old the oldest is.
    broker_->stop();
    std::string shown;
    ASSERT_TRUE(waitUntil(
        [&] {
            shown = browser_->evaluate(broker).asString();
            const auto waiting = shown.find(" readings waiting (oldest ");
            return shown.find("broker not connected, ") == 0 && waiting != std::string::npos &&
                   std::stoi(shown.substr(std::string("broker not connected, ").size())) >= 4;
        },
        30s))
        << shown;
    savePng(browser_->screenshotPng(), "status-page-backlog.png");

    // Back: the backlog drains.
    broker_->start();
    ASSERT_TRUE(waitUntil(
        [&] {
            shown = browser_->evaluate(broker).asString();
            return shown.find("broker connected, 0 readings waiting, 0 events waiting") == 0;
        },
        30s))
        << shown;
    expectNotReloaded();
}

// A webhook receiver that is not there yet: the page shows its row failing
// with what went wrong and the events waiting; once it listens, the waiting
// events are delivered and the row says so.
class StatusPageWithWebhook : public StatusPage {
protected:
    StatusPageWithWebhook() : receiverPort_(freeLoopbackPort())
    {
        siteExtra_ = R"("webhooks": [{"url": ")" + receiverUrl() +
                     R"(", "changeReports": true, "retryMinSeconds": 0.2, "retryMaxSeconds": 0.5}],)";
    }
    std::string receiverUrl() const
    {
        return "http://127.0.0.1:" + std::to_string(receiverPort_) + "/hook";
    }
    int receiverPort_;
};

TEST_F(StatusPageWithWebhook, AReceiverThatIsAwayShowsFailingWithItsWaitingEventsUntilItTakesThem)
{
    openPage();
    const char* const readRow = R"((() => {
      const section = document.getElementById("deliveries");
      const row = section.querySelector("tbody tr");
      if (!row) return { shown: !section.hidden && section.classList.contains("shown") };
      const counts = Object.fromEntries([...row.querySelectorAll("td[data-count]")]
          .map((cell) => [cell.dataset.count, Number(cell.innerText)]));
      return { shown: section.classList.contains("shown"), receiver: row.dataset.receiver,
               failing: row.classList.contains("failing"), counts, text: row.innerText };
    })())";
    Json::Value row;
    ASSERT_TRUE(waitUntil(
        [&] {
            row = browser_->evaluate(readRow);
            return row["shown"].asBool() && row["failing"].asBool() &&
                   row["counts"]["waiting"].asInt() >= 2;
        },
        60s))
        << row;
    EXPECT_EQ(row["receiver"].asString(), receiverUrl());
    EXPECT_NE(row["text"].asString().find("Failed to connect to 127.0.0.1 port"), std::string::npos)
        << row;
    EXPECT_NE(row["text"].asString().find("never"), std::string::npos) << row;
    savePng(browser_->screenshotPng(), "status-page-webhook-failing.png");

    BackgroundProgram receiver({"/usr/bin/python3", kSourceDir + "/tests/webhook/webhook_receiver.py",
                                "--record", dir_.file("received.jsonl"), "--port",
                                std::to_string(receiverPort_)});
    ASSERT_EQ(receiver.readLine(20s).rfind("listening ", 0), 0u);
    ASSERT_TRUE(waitUntil(
        [&] {
            row = browser_->evaluate(readRow);
            return !row["failing"].asBool() && row["counts"]["delivered"].asInt() >= 2 &&
                   row["counts"]["waiting"].asInt() == 0;
        },
        60s))
        << row;
    EXPECT_EQ(row["text"].asString().find("never"), std::string::npos) << row;
    EXPECT_GT(row["counts"]["retries"].asInt(), 0) << row;
    expectNotReloaded();
    receiver.sendSignal(SIGTERM);
    receiver.wait();
}

}  // namespace
