/*
 * Writes the site's Prometheus metrics as text through an emit callback, one family or one part of
 * a family at a time: per-unit counters with their line sums, cycle-time histograms, gauges from
 * unit snapshots, line loads, then the optional MQTT, delivery and refused-connection figures.
 * Each piece is built in a fresh registry, serialized and handed to emit before the next is made,
 * and writing stops at the first piece emit refuses. metricsText gathers all pieces into one
 * string.
 */
#include "http/MetricsText.h"

#include "http/SignalIds.h"
#include "site/JsonText.h"
#include "site/Site.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <json/value.h>
#include <map>
#include <vector>

namespace {

using prometheus::Labels;

// count points at the UnitStatistics field read both from site.statistics for a unit and from
// site.lineStatistics for a line.
struct CountMetric {
    const char* name;  // after quorlax_unit_ / quorlax_line_
    const char* help;
    std::size_t UnitStatistics::*count;
};

// Each entry yields two families, quorlax_unit_<name> and quorlax_line_<name>, so adding one entry
// adds both.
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

// data_id is written as decimal text; all three labels together tell one unit's samples apart.
Labels unitLabels(const LineLayout& line, const UnitLayout& unit)
{
    return {{"line", line.name}, {"data_id", std::to_string(unit.dataId)}, {"unit", unit.name}};
}

// Pointers into the layout copy made in writeMetrics; they are valid only while that copy lives.
struct UnitPlace {
    const LineLayout* line;
    const UnitLayout* unit;
};

// Units in one part of a family: a part's samples are made, written and
// dropped before the next part's, so a site of thousands of units is never
// held whole in memory.
constexpr std::size_t kUnitsPerPart = 100;

// The text of one part without the family's "# HELP" and "# TYPE" lines,
// which only its first part carries.
std::string withoutFamilyHead(const std::string& text)
{
    // Skips every leading line that starts with '#': "# HELP x ...\n# TYPE x counter\nx{...} 1\n"
    // becomes "x{...} 1\n", and a text with only such lines becomes empty.
    std::size_t at = 0;
    while (at < text.size() && text[at] == '#') {
        const auto end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return text.substr(at);
}

// Writes one family, the units taken kUnitsPerPart at a time; `fill(family,
// line, unit)` adds a unit's samples. False once `emit` refuses.
template <typename Builder, typename Fill>
bool writeUnitFamily(const std::vector<UnitPlace>& units, const Builder& builder, const Fill& fill,
                     const MetricsEmit& emit)
{
    std::size_t start = 0;
    // A do-while runs the body once even for an empty unit list, the for loop then adding no
    // samples.
    do {
        prometheus::Registry registry;
        // Each part registers a copy of the builder in its own fresh registry, leaving the
        // caller's builder as given for the next part.
        auto builderCopy = builder;
        auto& family = builderCopy.Register(registry);
        // With 250 units the parts hold units 0 to 99, 100 to 199 and 200 to 249, and only the
        // first part keeps the family's head lines.
        const std::size_t end = std::min(units.size(), start + kUnitsPerPart);
        for (std::size_t i = start; i < end; ++i) {
            fill(family, *units[i].line, *units[i].unit);
        }
        const std::string text = prometheus::TextSerializer().Serialize(registry.Collect());
        if (!emit(start == 0 ? text : withoutFamilyHead(text))) {
            return false;
        }
        start = end;
    } while (start < units.size());
    return true;
}

template <typename Builder, typename Fill>
bool writeFamily(const Builder& builder, const Fill& fill, const MetricsEmit& emit)
{
    prometheus::Registry registry;
    auto builderCopy = builder;
    fill(builderCopy.Register(registry));
    return emit(prometheus::TextSerializer().Serialize(registry.Collect()));
}

bool writeCounts(const SiteLayout& layout, const std::vector<UnitPlace>& units, const Site& site,
                 const MetricsEmit& emit)
{
    // For each count the unit family is written whole before its line family; && skips the line
    // family once emit has refused.
    for (const CountMetric& metric : kCounts) {
        const bool written =
            writeUnitFamily(
                units,
                prometheus::BuildCounter()
                    .Name(std::string("quorlax_unit_") + metric.name)
                    .Help(std::string(metric.help) + ", per unit"),
                [&](auto& family, const LineLayout& line, const UnitLayout& unit) {
                    family.Add(unitLabels(line, unit))
                        .Increment(static_cast<double>(site.statistics(unit.dataId).*metric.count));
                },
                emit) &&
            writeFamily(prometheus::BuildCounter()
                            .Name(std::string("quorlax_line_") + metric.name)
                            .Help(std::string(metric.help) + ", summed over the line's units"),
                        [&](auto& family) {
                            for (std::size_t l = 0; l < layout.lines.size(); ++l) {
                                family.Add({{"line", layout.lines[l].name}})
                                    .Increment(static_cast<double>(site.lineStatistics(l).*
                                                                   metric.count));
                            }
                        },
                        emit);
        if (!written) {
            return false;
        }
    }
    return true;
}

bool writeCycleTimes(const std::vector<UnitPlace>& units, const Site& site, const MetricsEmit& emit)
{
    // The bounds are copied into a vector once and shared by every unit's histogram.
    const std::vector<double> bounds(UnitStatistics::kCycleBounds.begin(),
                                     UnitStatistics::kCycleBounds.end());
    return writeUnitFamily(
        units,
        prometheus::BuildHistogram()
            .Name("quorlax_unit_cycle_seconds")
            .Help("Time of each completed poll cycle, first request to last reply"),
        [&](auto& family, const LineLayout& line, const UnitLayout& unit) {
            // The statistics are read once per unit, so the bucket counts and the sum come from
            // the same copy.
            const UnitStatistics counts = site.statistics(unit.dataId);
            const std::vector<double> increments(counts.cycleCounts.begin(),
                                                 counts.cycleCounts.end());
            family.Add(unitLabels(line, unit), bounds)
                .ObserveMultiple(increments, counts.cycleSecondsSum);
        },
        emit);
}

// A gauge family of one value (or none) per unit from its snapshot.
template <typename Fill>
bool writeSnapshotGauge(const std::vector<UnitPlace>& units, const Site& site, const char* name,
                        const char* help, const Fill& fill, const MetricsEmit& emit)
{
    return writeUnitFamily(
        units, prometheus::BuildGauge().Name(name).Help(help),
        [&](auto& family, const LineLayout& line, const UnitLayout& unit) {
            // Each family reads the snapshot anew, so the gauge families of one unit may show
            // different moments.
            fill(family, line, unit, site.snapshot(unit.dataId));
        },
        emit);
}

bool writeUnitStates(const std::vector<UnitPlace>& units, const Site& site, const MetricsEmit& emit)
{
    using Family = prometheus::Family<prometheus::Gauge>;
    // The five gauge families are written in this order, and && stops at the first whose emit
    // refused.
    return writeSnapshotGauge(
               units, site, "quorlax_unit_connected",
               "1 while the unit answers its polls, 0 when it does not",
               [](Family& family, const LineLayout& line, const UnitLayout& unit,
                  const UnitSnapshotPtr& snapshot) {
                   // A unit with no snapshot yet is reported as 0, not left out.
                   family.Add(unitLabels(line, unit)).Set(snapshot && snapshot->online ? 1 : 0);
               },
               emit) &&
           writeSnapshotGauge(
               units, site, "quorlax_unit_last_completed_timestamp_seconds",
               "When the unit's last completed cycle ended (seconds since 1970), the stored "
               "one's time for a record from the history",
               [](Family& family, const LineLayout& line, const UnitLayout& unit,
                  const UnitSnapshotPtr& snapshot) {
                   // Units without data get no sample rather than a zero time.
                   if (snapshot && snapshot->hasData()) {
                       family.Add(unitLabels(line, unit))
                           .Set(std::chrono::duration<double>(
                                    snapshot->completedAt.time_since_epoch())
                                    .count());
                   }
               },
               emit) &&
           writeSnapshotGauge(
               units, site, "quorlax_unit_from_history",
               "1 while what the site shows of the unit is a record restored from the history, "
               "0 after a live reply",
               [](Family& family, const LineLayout& line, const UnitLayout& unit,
                  const UnitSnapshotPtr& snapshot) {
                   if (snapshot && snapshot->hasData()) {
                       family.Add(unitLabels(line, unit)).Set(snapshot->fromHistory ? 1 : 0);
                   }
               },
               emit) &&
           writeSnapshotGauge(
               units, site, "quorlax_alarm_active", "1 for each alarm of the unit now active",
               [](Family& family, const LineLayout& line, const UnitLayout& unit,
                  const UnitSnapshotPtr& snapshot) {
                   if (!snapshot || !snapshot->hasData()) {
                       return;
                   }
                   for (const ActiveAlarm& alarm : snapshot->alarms) {
                       Labels labels = unitLabels(line, unit);
                       // Each active alarm becomes its own sample of value 1, labelled by its id
                       // and name; an alarm not listed has no sample.
                       labels["alarm_id"] = alarm.id;
                       labels["alarm"] = alarm.name;
                       family.Add(labels).Set(1);
                   }
               },
               emit) &&
           writeSnapshotGauge(
               units, site, "quorlax_signal_value",
               "Each numeric signal of the unit's last live cycle, while it answers",
               [](Family& family, const LineLayout&, const UnitLayout& unit,
                  const UnitSnapshotPtr& snapshot) {
                   // Values only while they are the unit's own now, not
                   // stored ones nor the last of a unit that stopped answering.
                   if (!snapshot || !snapshot->hasData() || !snapshot->online ||
                       snapshot->fromHistory) {
                       return;
                   }
                   // The snapshot's stored JSON text is parsed again for every metrics request;
                   // anything other than an object gives no samples.
                   const Json::Value document = parseJsonText(snapshot->document);
                   if (!document.isObject()) {
                       return;
                   }
                   const auto ids = signalIdsOf(unit, snapshot->deviceType);
                   // Only numeric members become samples, labelled by data id and member name
                   // without line or unit name; other members are skipped.
                   for (const std::string& name : document.getMemberNames()) {
                       if (document[name].isNumeric()) {
                           Labels labels{{"data_id", std::to_string(unit.dataId)},
                                         {"signal", name}};
                           const auto id = ids.find(name);
                           if (id != ids.end() && !id->second.empty()) {
                               labels["signal_id"] = id->second;  // none rather than an empty one
                           }
                           family.Add(labels).Set(document[name].asDouble());
                       }
                   }
               },
               emit);
}

// What each line's schedule achieves (site/LineScheduler.h).
void addLineLoads(prometheus::Registry& registry, const SiteLayout& layout, const Site& site)
{
    // All four line families go into the caller's registry and are emitted together as one piece.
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
        // The saturation counter is written for every line, even one whose load is not yet known.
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
    // With no deliveries no delivery family is registered.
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
        // failing is 1 whenever lastError holds any text.
        failing.Add(labels).Set(delivery.lastError.empty() ? 0 : 1);
        // A lastSuccess left at the clock's epoch gives 0, the value the help text gives for
        // never.
        lastSuccess.Add(labels).Set(
            std::chrono::duration<double>(delivery.lastSuccess.time_since_epoch()).count());
    }
}

}  // namespace

bool writeMetrics(const Site& site, const MetricsExtras& extras, const MetricsEmit& emit)
{
    // The layout is copied once so the UnitPlace pointers stay valid through every family written
    // below.
    const SiteLayout layout = site.currentLayout();
    std::vector<UnitPlace> units;
    for (const LineLayout& line : layout.lines) {
        for (const UnitLayout& unit : line.units) {
            units.push_back({&line, &unit});
        }
    }
    // The unit families go first, in this order, and any refusal ends the writing before the line
    // loads.
    if (!writeCounts(layout, units, site, emit) || !writeCycleTimes(units, site, emit) ||
        !writeUnitStates(units, site, emit)) {
        return false;
    }
    {
        prometheus::Registry registry;
        addLineLoads(registry, layout, site);
        if (!emit(prometheus::TextSerializer().Serialize(registry.Collect()))) {
            return false;
        }
    }
    if (extras.mqtt) {
        const MqttBacklog& mqtt = *extras.mqtt;
        prometheus::Registry registry;
        // Each gauge made here is a family holding one unlabelled sample.
        const auto gauge = [&registry](const char* name, const char* help, double value) {
            prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({}).Set(value);
        };
        gauge("quorlax_mqtt_outbox_depth",
              "Events waiting in the MQTT outbox for the broker's acknowledgement",
              static_cast<double>(mqtt.outboxDepth));
        gauge("quorlax_mqtt_readings_waiting",
              "Stored readings waiting for the broker's acknowledgement",
              static_cast<double>(mqtt.readingsWaiting));
        gauge("quorlax_mqtt_readings_oldest_age_seconds",
              "How long the oldest reading waiting for the broker has waited since it completed "
              "(0 when none waits)",
              mqtt.readingsOldestSeconds);
        prometheus::BuildCounter()
            .Name("quorlax_mqtt_readings_dropped_total")
            .Help("Readings dropped by the readings outbox's bounds since the start")
            .Register(registry)
            .Add({})
            .Increment(static_cast<double>(mqtt.readingsDropped));
        if (!emit(prometheus::TextSerializer().Serialize(registry.Collect()))) {
            return false;
        }
    }
    if (!extras.deliveries.empty()) {
        prometheus::Registry registry;
        addDeliveries(registry, extras.deliveries);
        if (!emit(prometheus::TextSerializer().Serialize(registry.Collect()))) {
            return false;
        }
    }
    // The refused-connection counter is written only when extras holds a count.
    if (extras.httpConnectionsRefused &&
        !writeFamily(prometheus::BuildCounter()
                         .Name("quorlax_http_connections_refused_total")
                         .Help("Web connections closed unread because their client address held "
                               "too many that were slow to send their request"),
                     [&](auto& family) {
                         family.Add({}).Increment(
                             static_cast<double>(*extras.httpConnectionsRefused));
                     },
                     emit)) {
        return false;
    }
    return true;
}

std::string metricsText(const Site& site, const MetricsExtras& extras)
{
    std::string text;
    // This emit accepts every part, so writeMetrics always runs to the end and its result needs no
    // check here.
    writeMetrics(site, extras, [&](const std::string& part) {
        text += part;
        return true;
    });
    return text;
}
