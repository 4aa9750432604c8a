#pragma once
// Which request gets which answer:
//   /                              the status page
//   /api/units                     UnitsApi.h
//   /api/units/<dataId>            UnitsApi.h
//   /api/units/<dataId>/alarms     UnitsApi.h
//   /api/units/<dataId>/history    HistoryApi.h
//   /api/deliveries                each webhook receiver's delivery state
//   /api/audit                     AuditApi.h
//   /metrics                       MetricsText.h
// Anything else is a JSON 404. Reads only the site's snapshots and
// statistics and the history store.

#include "http/AuditApi.h"
#include "http/HttpExchange.h"
#include "http/MqttBacklog.h"
#include "site/ReceiverDelivery.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

class HistoryApi;
class Site;

class StatusRoutes {
public:
    // `mqtt` empty when MQTT is off, `deliveries` when no outlet delivers
    // to receivers of its own; `refusedConnections` the server's count of
    // connections it closed unread.
    StatusRoutes(const Site& site, HistoryApi& history, MqttBacklogSource mqtt,
                 ReceiverDeliveries deliveries = {},
                 std::function<std::size_t()> refusedConnections = {});

    HttpResponse answer(const HttpRequest& request) const;

private:
    HttpResponse unitRoute(const std::string& rest, const HttpRequest& request) const;

    const Site& site_;
    HistoryApi& history_;
    mutable AuditApi audit_;
    MqttBacklogSource mqtt_;
    ReceiverDeliveries deliveries_;
    std::function<std::size_t()> refusedConnections_;
};
