#include "http/MetricsText.h"

#include "http/SignalIds.h"
#include "site/JsonText.h"
#include "site/Site.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <json/value.h>
#include <map>
#include <vector>

namespace {

using prometheus::Labels;

struct CountMetric {
    const char* name;  // after quorlax_unit_ / quorlax_line_
    const char* help;
    std::size_t UnitStatistics::*count;
};

const CountMetric kCounts[] = {
    {"requests_total", "Modbus requests sent", &UnitStatistics::requests},
    {"replies_total", "Modbus replies received whole and right", &UnitStatistics::replies},
    {"retries_total", "Modbus requests sent again after a time-out or a damaged reply",
     &UnitStatistics::retries},
    {"timeouts_total", "Modbus requests that got no reply in time", &UnitStatistics::timeouts},
    {"exceptions_total", "Modbus exception replies", &UnitStatistics::exceptions},
    {"malformed_replies_total", "Replies refused: CRC, length, function or slave wrong",
     &UnitStatistics::malformed},
    {"link_errors_total", "Requests failed on the line itself: not connected, lost, I/O error",
     &UnitStatistics::linkErrors},
    {"cycles_completed_total", "Poll cycles completed", &UnitStatistics::completedCycles},
    {"cycles_failed_total", "Poll cycles that failed", &UnitStatistics::failedCycles},
    {"disconnections_total", "Times the unit was announced disconnected",
     &UnitStatistics::disconnections},
    {"history_rows_written_total", "Records written to the history store",
     &UnitStatistics::historyWritten},
    {"history_rows_failed_total", "Records the history store could not take",
     &UnitStatistics::historyFailed},
};

Labels unitLabels(const LineLayout& line, const UnitLayout& unit)
{
    return {{"line", line.name}, {"data_id", std::to_string(unit.dataId)}, {"unit", unit.name}};
}

void addCounts(prometheus::Registry& registry, const SiteLayout& layout, const Site& site)
{
    for (const CountMetric& metric : kCounts) {
        auto& units = prometheus::BuildCounter()
                          .Name(std::string("quorlax_unit_") + metric.name)
                          .Help(std::string(metric.help) + ", per unit")
                          .Register(registry);
        auto& lines = prometheus::BuildCounter()
                          .Name(std::string("quorlax_line_") + metric.name)
                          .Help(std::string(metric.help) + ", summed over the line's units")
                          .Register(registry);
        for (std::size_t l = 0; l < layout.lines.size(); ++l) {
            const LineLayout& line = layout.lines[l];
            lines.Add({{"line", line.name}})
                .Increment(static_cast<double>(site.lineStatistics(l).*metric.count));
            for (const UnitLayout& unit : line.units) {
                units.Add(unitLabels(line, unit))
                    .Increment(static_cast<double>(site.statistics(unit.dataId).*metric.count));
            }
        }
    }
}

void addCycleTimes(prometheus::Registry& registry, const SiteLayout& layout, const Site& site)
{
    auto& family = prometheus::BuildHistogram()
                       .Name("quorlax_unit_cycle_seconds")
                       .Help("Time of each completed poll cycle, first request to last reply")
                       .Register(registry);
    const std::vector<double> bounds(UnitStatistics::kCycleBounds.begin(),
                                     UnitStatistics::kCycleBounds.end());
    for (const LineLayout& line : layout.lines) {
        for (const UnitLayout& unit : line.units) {
            const UnitStatistics counts = site.statistics(unit.dataId);
            const std::vector<double> increments(counts.cycleCounts.begin(),
                                                 counts.cycleCounts.end());
            family.Add(unitLabels(line, unit), bounds)
                .ObserveMultiple(increments, counts.cycleSecondsSum);
        }
    }
}

void addUnitStates(prometheus::Registry& registry, const SiteLayout& layout, const Site& site)
{
    auto& connected = prometheus::BuildGauge()
                          .Name("quorlax_unit_connected")
                          .Help("1 while the unit answers its polls, 0 when it does not")
                          .Register(registry);
    auto& completed = prometheus::BuildGauge()
                          .Name("quorlax_unit_last_completed_timestamp_seconds")
                          .Help("When the unit's last completed cycle ended (seconds since "
                                "1970), the stored one's time for a record from the history")
                          .Register(registry);
    auto& stored = prometheus::BuildGauge()
                       .Name("quorlax_unit_from_history")
                       .Help("1 while what the site shows of the unit is a record restored "
                             "from the history, 0 after a live reply")
                       .Register(registry);
    auto& alarms = prometheus::BuildGauge()
                       .Name("quorlax_alarm_active")
                       .Help("1 for each alarm of the unit now active")
                       .Register(registry);
    auto& signals = prometheus::BuildGauge()
                        .Name("quorlax_signal_value")
                        .Help("Each numeric signal of the unit's last live cycle, while it "
                              "answers")
                        .Register(registry);
    for (const LineLayout& line : layout.lines) {
        for (const UnitLayout& unit : line.units) {
            const UnitSnapshotPtr snapshot = site.snapshot(unit.dataId);
            connected.Add(unitLabels(line, unit)).Set(snapshot && snapshot->online ? 1 : 0);
            if (!snapshot || !snapshot->hasData()) {
                continue;
            }
            completed.Add(unitLabels(line, unit))
                .Set(std::chrono::duration<double>(snapshot->completedAt.time_since_epoch())
                         .count());
            stored.Add(unitLabels(line, unit)).Set(snapshot->fromHistory ? 1 : 0);
            for (const ActiveAlarm& alarm : snapshot->alarms) {
                Labels labels = unitLabels(line, unit);
                labels["alarm_id"] = alarm.id;
                labels["alarm"] = alarm.name;
                alarms.Add(labels).Set(1);
            }
            // Values only while they are the unit's own now, not stored ones
            // nor the last of a unit that stopped answering.
            if (!snapshot->online || snapshot->fromHistory) {
                continue;
            }
            const Json::Value document = parseJsonText(snapshot->document);
            if (!document.isObject()) {
                continue;
            }
            const auto ids = signalIdsOf(unit, snapshot->deviceType);
            for (const std::string& name : document.getMemberNames()) {
                if (document[name].isNumeric()) {
                    Labels labels{{"data_id", std::to_string(unit.dataId)}, {"signal", name}};
                    const auto id = ids.find(name);
                    if (id != ids.end() && !id->second.empty()) {
                        labels["signal_id"] = id->second;  // none rather than an empty one
                    }
                    signals.Add(labels).Set(document[name].asDouble());
                }
            }
        }
    }
}

// What each line's schedule achieves (site/LineScheduler.h).
void addLineLoads(prometheus::Registry& registry, const SiteLayout& layout, const Site& site)
{
    auto& saturated = prometheus::BuildGauge()
                          .Name("quorlax_line_saturated")
                          .Help("1 while the line's units ask more of it than it can serve "
                                "(each is then polled once a pass, the most overdue first)")
                          .Register(registry);
    auto& load = prometheus::BuildGauge()
                     .Name("quorlax_line_load")
                     .Help("What the line's units ask of it: the sum of their cycle times "
                           "over their intervals (1 = all of its time)")
                     .Register(registry);
    auto& pass = prometheus::BuildGauge()
                     .Name("quorlax_line_pass_seconds")
                     .Help("Time the line takes to poll each of its answering units once")
                     .Register(registry);
    auto& saturations = prometheus::BuildCounter()
                            .Name("quorlax_line_saturations_total")
                            .Help("Times the line became saturated")
                            .Register(registry);
    for (std::size_t l = 0; l < layout.lines.size(); ++l) {
        const LineLoad lineLoad = site.lineLoad(l);
        const Labels labels{{"line", layout.lines[l].name}};
        saturations.Add(labels).Increment(static_cast<double>(lineLoad.saturations));
        if (!lineLoad.known) {
            continue;  // not every unit polled yet: no figure to give
        }
        saturated.Add(labels).Set(lineLoad.saturated ? 1 : 0);
        load.Add(labels).Set(lineLoad.load);
        pass.Add(labels).Set(lineLoad.passSeconds);
    }
}

void addDeliveries(prometheus::Registry& registry, const std::vector<ReceiverDelivery>& deliveries)
{
    if (deliveries.empty()) {
        return;
    }
    auto& delivered = prometheus::BuildCounter()
                          .Name("quorlax_delivery_delivered_total")
                          .Help("Events a receiver took")
                          .Register(registry);
    auto& retries = prometheus::BuildCounter()
                        .Name("quorlax_delivery_retries_total")
                        .Help("Deliveries that failed and are tried again")
                        .Register(registry);
    auto& dropped = prometheus::BuildCounter()
                        .Name("quorlax_delivery_dropped_total")
                        .Help("Oldest events dropped from a receiver's full queue")
                        .Register(registry);
    auto& waiting = prometheus::BuildGauge()
                        .Name("quorlax_delivery_waiting")
                        .Help("Events waiting for the receiver")
                        .Register(registry);
    auto& failing = prometheus::BuildGauge()
                        .Name("quorlax_delivery_failing")
                        .Help("1 when the last delivery to the receiver failed")
                        .Register(registry);
    auto& lastSuccess = prometheus::BuildGauge()
                            .Name("quorlax_delivery_last_success_timestamp_seconds")
                            .Help("When the receiver last took an event (0: never)")
                            .Register(registry);
    for (const ReceiverDelivery& delivery : deliveries) {
        const std::map<std::string, std::string> labels{{"outlet", delivery.outlet},
                                                        {"receiver", delivery.receiver}};
        delivered.Add(labels).Increment(static_cast<double>(delivery.delivered));
        retries.Add(labels).Increment(static_cast<double>(delivery.retries));
        dropped.Add(labels).Increment(static_cast<double>(delivery.dropped));
        waiting.Add(labels).Set(static_cast<double>(delivery.waiting));
        failing.Add(labels).Set(delivery.lastError.empty() ? 0 : 1);
        lastSuccess.Add(labels).Set(
            std::chrono::duration<double>(delivery.lastSuccess.time_since_epoch()).count());
    }
}

}  // namespace

std::string metricsText(const Site& site, const std::optional<MqttBacklog>& mqtt,
                        const std::vector<ReceiverDelivery>& deliveries)
{
    const SiteLayout layout = site.currentLayout();
    prometheus::Registry registry;
    addCounts(registry, layout, site);
    addCycleTimes(registry, layout, site);
    addUnitStates(registry, layout, site);
    addLineLoads(registry, layout, site);
    if (mqtt) {
        const auto gauge = [&registry](const char* name, const char* help, double value) {
            prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({}).Set(value);
        };
        gauge("quorlax_mqtt_outbox_depth",
              "Events waiting in the MQTT outbox for the broker's acknowledgement",
              static_cast<double>(mqtt->outboxDepth));
        gauge("quorlax_mqtt_readings_waiting",
              "Stored readings waiting for the broker's acknowledgement",
              static_cast<double>(mqtt->readingsWaiting));
        gauge("quorlax_mqtt_readings_oldest_age_seconds",
              "How long the oldest reading waiting for the broker has waited since it completed "
              "(0 when none waits)",
              mqtt->readingsOldestSeconds);
        prometheus::BuildCounter()
            .Name("quorlax_mqtt_readings_dropped_total")
            .Help("Readings dropped by the readings outbox's bounds since the start")
            .Register(registry)
            .Add({})
            .Increment(static_cast<double>(mqtt->readingsDropped));
    }
    addDeliveries(registry, deliveries);
    return prometheus::TextSerializer().Serialize(registry.Collect());
}
