/*
 * Routes each request by its exact path to the status page, the metrics text or a JSON builder,
 * using the site's snapshots, the history store and the callbacks given at construction. answer
 * checks the fixed paths first, each with or without one trailing slash, then passes anything
 * under /api/units/ to unitRoute. unitRoute splits off a data ID and a sub-path. The MQTT,
 * deliveries and refused-connection callbacks may be empty, and each one is tested before it is
 * called. Any path that matches nothing gets a JSON 404 that lists the API roots.
 */
#include "http/StatusRoutes.h"

#include "http/DeliveriesApi.h"
#include "http/HistoryApi.h"
#include "http/LinesApi.h"
#include "http/MetricsText.h"
#include "http/StatusPage.h"
#include "http/UnitsApi.h"
#include "site/Site.h"

#include <limits>

namespace {

// These are compared whole, so "/api/unitsX" matches none of them and falls through to the 404.
const std::string kUnits = "/api/units";
const std::string kAlarms = "/api/alarms";
const std::string kLines = "/api/lines";
const std::string kAudit = "/api/audit";
const std::string kDeliveries = "/api/deliveries";

// The data ID at the front of `text`, up to a slash; false when it is none.
bool takeDataId(const std::string& text, unsigned int& dataId, std::string& rest)
{
    // rest keeps its leading slash so unitRoute can compare it with "/alarms": "42/history" gives
    // number "42" and rest "/history", and "42" gives an empty rest.
    const auto slash = text.find('/');
    const std::string number = text.substr(0, slash);
    rest = slash == std::string::npos ? "" : text.substr(slash);
    if (number.empty() || number.size() > 10 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long value = std::stoull(number);
    if (value > std::numeric_limits<unsigned int>::max()) {
        return false;
    }
    dataId = static_cast<unsigned int>(value);
    return true;
}

}  // namespace

// The audit reader is built from the history path in site.layout() at construction.
StatusRoutes::StatusRoutes(const Site& site, HistoryApi& history, MqttBacklogSource mqtt,
                           ReceiverDeliveries deliveries,
                           std::function<std::size_t()> refusedConnections)
    : site_(site), history_(history), audit_(site, site.layout().historyPath),
      mqtt_(std::move(mqtt)), deliveries_(std::move(deliveries)),
      refusedConnections_(std::move(refusedConnections))
{
}

HttpResponse StatusRoutes::answer(const HttpRequest& request) const
{
    const std::string& path = request.path;
    if (path == "/" || path == "/index.html") {
        return statusPage();
    }
    // The callbacks are sampled now, when the request arrives, and copied into the lambda; the
    // body is written later while the response streams.
    if (path == "/metrics") {
        HttpResponse response;
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        MetricsExtras extras;
        extras.mqtt = mqtt_ ? mqtt_() : std::nullopt;
        if (deliveries_) {
            extras.deliveries = deliveries_();
        }
        if (refusedConnections_) {
            extras.httpConnectionsRefused = refusedConnections_();
        }
        // The lambda captures this, so the StatusRoutes must outlive the streaming of the
        // response; each part writeMetrics produces goes straight to the BodyWriter, and its write
        // result is handed back.
        response.streamBody = [this, extras](BodyWriter& out) {
            return writeMetrics(site_, extras, [&](const std::string& part) {
                return out.write(part);
            });
        };
        return response;
    }
    if (path == kAudit || path == kAudit + "/") {
        return audit_.latest(request.query);
    }
    if (path == kAlarms || path == kAlarms + "/") {
        return siteAlarms(site_.currentLayout().name, site_.snapshots());
    }
    if (path == kLines || path == kLines + "/") {
        return lineList(site_);
    }
    if (path == kDeliveries || path == kDeliveries + "/") {
        // Without a deliveries callback the list is built from an empty vector.
        return deliveryList(deliveries_ ? deliveries_() : std::vector<ReceiverDelivery>());
    }
    if (path == kUnits || path == kUnits + "/") {
        return unitList(site_.currentLayout().name, site_.snapshots(),
                        mqtt_ ? mqtt_() : std::nullopt);
    }
    // The prefix is "/api/units/" (11 characters), so "/api/units/7/alarms" passes "7/alarms" to
    // unitRoute.
    if (path.compare(0, kUnits.size() + 1, kUnits + "/") == 0) {
        return unitRoute(path.substr(kUnits.size() + 1), request);
    }
    return jsonError(404, "nothing at " + path + "; the API is under " + kUnits + ", " +
                              kAlarms + ", " + kLines + ", " + kAudit + " and " + kDeliveries +
                              ", the metrics at /metrics");
}

HttpResponse StatusRoutes::unitRoute(const std::string& text, const HttpRequest& request) const
{
    unsigned int dataId = 0;
    std::string rest;
    // The message quotes only the text before the first slash, e.g. "abc" for
    // "/api/units/abc/history".
    if (!takeDataId(text, dataId, rest)) {
        return jsonError(400, "a unit is named by its data ID, a whole number: " + kUnits +
                                  "/<dataId>, not \"" + text.substr(0, text.find('/')) + "\"");
    }
    // The ID is well formed here but may name no unit, which gives a null pointer.
    const UnitSnapshotPtr unit = site_.snapshot(dataId);
    if (!unit) {
        return jsonError(404, "this site has no unit with data ID " + std::to_string(dataId) +
                                  "; " + kUnits + " lists them");
    }
    // "/api/units/7/" is treated the same as "/api/units/7".
    if (rest.empty() || rest == "/") {
        return unitState(*unit);
    }
    if (rest == "/alarms") {
        return unitAlarms(*unit);
    }
    if (rest == "/history") {
        // The request's query goes unchanged to the history store, keyed by the parsed data ID.
        return history_.rows(dataId, request.query);
    }
    return jsonError(404, "nothing at " + request.path + "; a unit has " + kUnits +
                              "/<dataId>, .../alarms and .../history");
}
