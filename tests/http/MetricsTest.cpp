// /metrics of a running quorlax-host as a Prometheus server scrapes it:
// the format checked by Prometheus's own promtool, and every counter equal
// to what the program prints as its statistics at the same moment.

#include "BrokerProcess.h"
#include "ChildProcess.h"
#include "HttpClient.h"
#include "StatusSiteSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Adds nothing to StatusSiteTest, so these tests use that fixture's helpers (startSite,
// twoUnitSite, writeFile, metricValue and the rest) under a suite name of their own.
class MetricsTest : public StatusSiteTest {};

// Pairs the name suffix of a Prometheus counter with the --stats-json member that must hold the
// same number; the test prefixes the suffix with both quorlax_unit_ and quorlax_line_, so one pair
// checks a unit's counter and its line's.
struct CounterPair {
    const char* metric;
    const char* statistic;  // member of the --stats-json object
};

// Each counter compared one by one. A new counter in both the metrics and the statistics needs one
// row here. A statistic member missing from the JSON reads as a jsoncpp null, whose asDouble() is
// 0.
const CounterPair kCounters[] = {
    {"requests_total", "requests"},
    {"replies_total", "replies"},
    {"retries_total", "retries"},
    {"timeouts_total", "timeouts"},
    {"exceptions_total", "exceptions"},
    {"malformed_replies_total", "malformed"},
    {"link_errors_total", "linkErrors"},
    {"cycles_completed_total", "completedCycles"},
    {"cycles_failed_total", "failedCycles"},
    {"disconnections_total", "disconnections"},
    {"history_rows_written_total", "historyWritten"},
    {"history_rows_failed_total", "historyFailed"},
};

TEST_F(MetricsTest, CountersEqualThePrintedStatisticsAndPromtoolAcceptsThem)
{
    // Unit 2 loses every third request: time-outs and retries to count. A
    // poll an hour apart leaves the counts still after the first cycles.
    secondSimulatorOptions({"--drop-every", "3"});
    // The hour-long poll interval means no new requests go out once the first cycles are done, so
    // the counters hold still long enough to be compared with statistics printed later.
    RunningSite site = startSite(twoUnitSite(3600), {"--stats-json"});
    // Waits until units with data IDs 1 and 2 have both delivered data, so every counter has had a
    // cycle to count.
    ASSERT_TRUE(site.waitForData({1, 2})) << site.output();
    std::string metrics;
    // Scrapes twice, 500 ms apart, and keeps the second scrape only once the two are identical. A
    // retry landing between the scrape and the SIGUSR1 print would otherwise make the numbers
    // differ.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string before = httpRequest(site.port(), "/metrics").body;
            std::this_thread::sleep_for(500ms);
            metrics = httpRequest(site.port(), "/metrics").body;
            return before == metrics;
        },
        20s));

    // SIGUSR1 asks for the statistics. Lines are read until the one carrying the "lines" array
    // arrives; each read waits up to 10 s, and an empty read fails the test rather than looping
    // forever.
    site.program().sendSignal(SIGUSR1);
    std::string printed;
    while (printed.find("\"lines\":[") == std::string::npos) {
        const std::string line = site.program().readLine(10s);
        ASSERT_FALSE(line.empty()) << "no statistics after SIGUSR1: " << printed;
        printed += line + "\n";
    }
    const Json::Value statistics = lastStatistics(printed);
    ASSERT_EQ(statistics["lines"].size(), 2u) << printed;
    for (const Json::Value& line : statistics["lines"]) {
        // The line's label text as it stands inside the metric's braces, e.g. line="name". The
        // line-level checks pass 0 where the unit checks pass a data ID, and select by this label
        // instead.
        const std::string lineLabel = "line=\"" + line["name"].asString() + "\"";
        for (const Json::Value& unit : line["units"]) {
            const unsigned int dataId = unit["dataId"].asUInt();
            for (const CounterPair& counter : kCounters) {
                EXPECT_EQ(metricValue(metrics, std::string("quorlax_unit_") + counter.metric, dataId),
                          unit[counter.statistic].asDouble())
                    << counter.metric << " of unit " << dataId;
                EXPECT_EQ(metricValue(metrics, std::string("quorlax_line_") + counter.metric, 0,
                                      lineLabel),
                          line[counter.statistic].asDouble())
                    << counter.metric << " of " << lineLabel;
            }
            // The cycle-duration histogram must hold one observation per completed cycle, so its
            // _count equals completedCycles.
            EXPECT_EQ(metricValue(metrics, "quorlax_unit_cycle_seconds_count", dataId),
                      unit["completedCycles"].asDouble());
            // Both simulators are still running here, so each unit must report connected as 1.
            EXPECT_EQ(metricValue(metrics, "quorlax_unit_connected", dataId), 1);
        }
    }
    // The faults were there to be counted.
    EXPECT_GT(metricValue(metrics, "quorlax_unit_timeouts_total", 2), 0) << metrics;
    EXPECT_GT(metricValue(metrics, "quorlax_unit_retries_total", 2), 0) << metrics;
    EXPECT_EQ(metricValue(metrics, "quorlax_unit_timeouts_total", 1), 0) << metrics;
    // A numeric signal of the document, under its name and the signal ID the
    // unit's signal-definition file gives it (examples/mode1/ini/quorlax.ini).
    const Json::Value state = parseJson(httpRequest(site.port(), "/api/units/1").body);
    // A signal's gauge is selected by data ID, name and signal ID and compared with the same
    // signal in the unit's API document. The DOUBLE_EQ comparison allows for rounding between the
    // two printed forms.
    EXPECT_DOUBLE_EQ(metricValue(metrics, "quorlax_signal_value", 0,
                                 "data_id=\"1\",signal=\"回风温度\",signal_id=\"0151011001\""),
                     state["回风温度"].asDouble())
        << metrics;
    EXPECT_DOUBLE_EQ(metricValue(metrics, "quorlax_signal_value", 0,
                                 "data_id=\"2\",signal=\"送风湿度\",signal_id=\"0151014001\""),
                     parseJson(httpRequest(site.port(), "/api/units/2").body)["送风湿度"].asDouble())
        << metrics;

    // promtool reads the scrape on standard input through the shell. Exit status 0 means it
    // accepted the exposition format.
    const std::string file = writeFile("metrics.txt", metrics);
    const ProgramResult promtool =
        runProgram({"/bin/sh", "-c", std::string(QUORLAX_PROMTOOL) + " check metrics < " + file});
    EXPECT_EQ(promtool.exitStatus, 0) << promtool.out << promtool.err;
}

TEST_F(MetricsTest, MqttOutboxDepthIsThereWhenTheSitePublishes)
{
    BrokerProcess broker(directory());
    // The site file gains an mqtt member pointing at the test broker. The 0.3 s poll keeps events
    // and readings arriving after the broker is stopped.
    RunningSite site = startSite(
        twoUnitSite(0.3, ", \"mqtt\": {\"url\": \"" + broker.url() + "\"}"), {"--stats-json"});
    ASSERT_TRUE(site.waitForData({1, 2})) << site.output();
    // The broker goes away: the events of unit 2's raised alarm (and any
    // that follow) wait in the outbox, and the gauge says how many.
    broker.stop();
    // Searching with a leading newline matches only the sample line, not the "# HELP"/"# TYPE"
    // lines that also name the gauge. Parsing starts after the space that follows the name:
    // "\nquorlax_mqtt_outbox_depth 4\n" gives 4. The result is -1 when the gauge is absent.
    const auto depth = [&] {
        const std::string metrics = httpRequest(site.port(), "/metrics").body;
        const auto at = metrics.find("\nquorlax_mqtt_outbox_depth ");
        return at == std::string::npos ? -1.0 : std::stod(metrics.substr(metrics.find(' ', at) + 1));
    };
    double last = -1;
    // Waits until the gauge exists and is equal across 500 ms. That settled value is kept in last
    // so it can be compared with the statistics printed at exit.
    ASSERT_TRUE(waitUntil(
        [&] {
            const double before = depth();
            std::this_thread::sleep_for(500ms);
            last = depth();
            return last >= 0 && before == last;
        },
        20s));
    // Readings wait in the history meanwhile: the gauges, the API and the
    // statistics say how many and how old the oldest is, and they grow.
    const auto gaugeOf = [](const std::string& metrics, const std::string& name) {
        const auto at = metrics.find("\n" + name + " ");
        return at == std::string::npos ? -1.0
                                       : std::stod(metrics.substr(metrics.find(' ', at + 1) + 1));
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string metrics = httpRequest(site.port(), "/metrics").body;
            return gaugeOf(metrics, "quorlax_mqtt_readings_waiting") >= 6 &&
                   gaugeOf(metrics, "quorlax_mqtt_readings_oldest_age_seconds") >= 1;
        },
        20s))
        << httpRequest(site.port(), "/metrics").body;
    const std::string metrics = httpRequest(site.port(), "/metrics").body;
    // Readings are held while the broker is gone, not discarded.
    EXPECT_EQ(gaugeOf(metrics, "quorlax_mqtt_readings_dropped_total"), 0) << metrics;
    const Json::Value units = parseJson(httpRequest(site.port(), "/api/units").body);
    EXPECT_FALSE(units["mqtt"]["connected"].asBool()) << units.toStyledString();
    EXPECT_GE(units["mqtt"]["readingsWaiting"].asInt(), 6) << units.toStyledString();
    EXPECT_GE(units["mqtt"]["readingsOldestSeconds"].asDouble(), 1) << units.toStyledString();
    // Stopping prints the final statistics. The outbox depth must equal the settled gauge, while
    // the waiting readings and the oldest reading's age can only have grown since the API was
    // read.
    const ProgramResult result = site.stop();
    const Json::Value statistics = lastStatistics(result.out);
    ASSERT_TRUE(statistics["mqtt"].isObject()) << result.out;
    EXPECT_EQ(statistics["mqtt"]["outboxDepth"].asDouble(), last) << result.out;
    EXPECT_GE(statistics["mqtt"]["readingsWaiting"].asInt(), units["mqtt"]["readingsWaiting"].asInt())
        << result.out;
    EXPECT_GE(statistics["mqtt"]["readingsOldestSeconds"].asDouble(),
              units["mqtt"]["readingsOldestSeconds"].asDouble())
        << result.out;

    // A site without an mqtt member shows no quorlax_mqtt_ metric and no mqtt member in the API.
    RunningSite without = startSite(twoUnitSite(0.3), {});
    EXPECT_EQ(httpRequest(without.port(), "/metrics").body.find("quorlax_mqtt_"),
              std::string::npos);
    EXPECT_FALSE(parseJson(httpRequest(without.port(), "/api/units").body).isMember("mqtt"));
}

TEST_F(MetricsTest, StoppedUnitIsNotConnected)
{
    RunningSite site = startSite(twoUnitSite(0.2), {});
    ASSERT_TRUE(site.waitForData({1, 2})) << site.output();
    // Stopping simulator 1 is what disconnects the unit with data ID 2, as the wait below shows.
    stopSimulator(1);
    EXPECT_TRUE(waitUntil(
        [&] {
            return metricValue(httpRequest(site.port(), "/metrics").body,
                               "quorlax_unit_connected", 2) == 0;
        },
        30s));
    const std::string metrics = httpRequest(site.port(), "/metrics").body;
    // The other unit is untouched and still connected, and the stopped unit's failed cycles are
    // counted.
    EXPECT_EQ(metricValue(metrics, "quorlax_unit_connected", 1), 1);
    EXPECT_GT(metricValue(metrics, "quorlax_unit_cycles_failed_total", 2), 0);
    // Its last values are not given as current; when they were taken is,
    // and its heater alarm stays active.
    EXPECT_GT(metricValue(metrics, "quorlax_signal_value", 1), -1) << metrics;
    // -1 is what these checks treat as no series: unit 2's signal values are withdrawn, while unit
    // 1's remain.
    EXPECT_EQ(metricValue(metrics, "quorlax_signal_value", 2), -1) << metrics;
    // The last-completed timestamp keeps its earlier value, above 1.7e9, rather than being
    // cleared.
    EXPECT_GT(metricValue(metrics, "quorlax_unit_last_completed_timestamp_seconds", 2), 1.7e9)
        << metrics;
    // The alarm raised before the disconnection stays active at 1.
    EXPECT_EQ(metricValue(metrics, "quorlax_alarm_active", 0,
                          "alarm=\"电加热故障\",alarm_id=\"0153027001\",data_id=\"2\""),
              1)
        << metrics;
}

}  // namespace
