#pragma once
// GET /metrics: the site in the Prometheus text format, written by
// prometheus-cpp's serializer from a registry filled afresh for each scrape
// (so units removed by a reload disappear):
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

#include "http/MqttBacklog.h"
#include "site/ReceiverDelivery.h"

#include <optional>
#include <string>

class Site;

std::string metricsText(const Site& site, const std::optional<MqttBacklog>& mqtt,
                        const std::vector<ReceiverDelivery>& deliveries = {});
