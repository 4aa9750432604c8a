#pragma once
// GET /metrics: the site in the Prometheus text format, written by
// prometheus-cpp's serializer from registries filled afresh for each scrape
// (so units removed by a reload disappear), family by family and a hundred
// units at a time, each part written before the next is made:
//   quorlax_unit_<count>_total{line,data_id,unit}  the statistics the
//       controller prints, per unit; quorlax_line_<count>_total{line} the
//       same summed per line
//   quorlax_unit_cycle_seconds{line,data_id,unit}  histogram of every
//       completed cycle's time
//   quorlax_unit_connected{line,data_id,unit}      1 online, 0 not
//   quorlax_signal_value{data_id,signal_id,signal} each numeric member of
//       the unit's document (signal_id empty where the configuration
//       names none)
//   quorlax_mqtt_outbox_depth, quorlax_mqtt_readings_waiting,
//   quorlax_mqtt_readings_oldest_age_seconds,
//   quorlax_mqtt_readings_dropped_total            when MQTT is on
//   quorlax_delivery_{delivered,retries,dropped}_total{outlet,receiver},
//   quorlax_delivery_waiting{...}, quorlax_delivery_failing{...} (1 when
//       the last attempt failed), quorlax_delivery_last_success_timestamp_seconds
//       per webhook receiver
//   quorlax_http_connections_refused_total         from the web outlet

#include "http/MqttBacklog.h"
#include "site/ReceiverDelivery.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class Site;

struct MetricsExtras {
    std::optional<MqttBacklog> mqtt;                    // when MQTT is on
    std::vector<ReceiverDelivery> deliveries;           // per webhook receiver
    std::optional<std::size_t> httpConnectionsRefused;  // when served by the web outlet
};

// Takes each part of the text in turn; false: stop (the client is gone).
using MetricsEmit = std::function<bool(const std::string&)>;

// False when `emit` refused a part.
bool writeMetrics(const Site& site, const MetricsExtras& extras, const MetricsEmit& emit);
// The whole text at once.
std::string metricsText(const Site& site, const MetricsExtras& extras);
