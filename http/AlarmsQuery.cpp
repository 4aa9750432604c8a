/*
 * Turns a controller's URL into its active alarms, worded for a shell. peerOf splits the URL into
 * host and port, or throws AlarmsUrlError before any connection is made. activeAlarmLines then
 * sends one HTTP/1.0 GET through civetweb's client, reads the whole answer under a 16 MB cap and
 * reads it as strict JSON. Only a 200 answer holding an object with an "alarms" array of objects
 * is worded; every other outcome throws AlarmsQueryError with the reason.
 */
#include "http/AlarmsQuery.h"

#include "host/StrictJson.h"
#include "http/HttpServer.h"
#include "site/PrintableText.h"

#include <civetweb.h>
#include <json/value.h>
#include <memory>
#include <sstream>

namespace {

// An alarm list of a big site is far smaller; a larger answer is no list.
constexpr std::size_t kLargestAnswer = 16 * 1024 * 1024;

struct Peer {
    std::string host;
    int port = 80;
};

Peer peerOf(const std::string& url)
{
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) {
        throw AlarmsUrlError("needs a URL http://HOST[:PORT]/, not \"" + url + "\"");
    }
    std::string rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash != std::string::npos) {
        if (rest.find_first_not_of('/', slash) != std::string::npos) {
            throw AlarmsUrlError("needs the controller's address without a path, not \"" +
                                   url + "\"");
        }
        rest.erase(slash);
    }
    Peer peer;
    std::string portText;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos ||
            (close + 1 < rest.size() && rest[close + 1] != ':')) {
            throw AlarmsUrlError("needs http://[ADDRESS]:PORT/, not \"" + url + "\"");
        }
        peer.host = rest.substr(1, close - 1);
        portText = close + 1 < rest.size() ? rest.substr(close + 2) : "";
    } else {
        // Without brackets the first colon splits host from port: h:8080 gives h and 8080, and no
        // colon keeps port 80.
        const auto colon = rest.find(':');
        peer.host = rest.substr(0, colon);
        portText = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    if (peer.host.empty()) {
        throw AlarmsUrlError("needs a host in \"" + url + "\"");
    }
    if (!portText.empty()) {
        std::size_t used = 0;
        int port = 0;
        try {
            port = std::stoi(portText, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        // The whole text must be the number. With "80x", stoi stops after 2 of 3 characters; a
        // text stoi cannot read sets used to 0. Both are refused, as are 0 and 65536.
        if (used != portText.size() || port < 1 || port > 65535) {
            throw AlarmsUrlError("needs a port from 1 to 65535, not \"" + portText + "\"");
        }
        peer.port = port;
    }
    return peer;
}

// A member as text; a number as written, anything else as nothing.
std::string text(const Json::Value& value)
{
    return value.isString() || value.isNumeric() ? printableText(value.asString()) : "";
}

}  // namespace

std::string activeAlarmLines(const std::string& url, int timeoutMs)
{
    const Peer peer = peerOf(url);
    initialiseCivetwebOnce();
    char reason[256] = "";
    // Third argument 0 asks for a plain connection without TLS; the unique_ptr closes it however
    // this function leaves.
    std::unique_ptr<mg_connection, void (*)(mg_connection*)> connection(
        mg_connect_client(peer.host.c_str(), peer.port, 0, reason, sizeof reason),
        [](mg_connection* open) { mg_close_connection(open); });
    if (!connection) {
        throw AlarmsQueryError("cannot connect to " + url + ": " + reason);
    }
    // HTTP/1.0, so the controller ends the connection after its answer, and reading until mg_read
    // gives 0 collects the whole body.
    mg_printf(connection.get(), "GET /api/alarms HTTP/1.0\r\nHost: %s\r\n\r\n",
              peer.host.c_str());
    if (mg_get_response(connection.get(), reason, sizeof reason, timeoutMs) < 0) {
        throw AlarmsQueryError("no answer from " + url + ": " + reason);
    }
    const mg_response_info* info = mg_get_response_info(connection.get());
    std::string body;
    char buffer[8192];
    int got = 0;
    while ((got = mg_read(connection.get(), buffer, sizeof buffer)) > 0) {
        body.append(buffer, static_cast<std::size_t>(got));
        // Checked after each chunk, so at most one 8192-byte chunk past 16 MB is held before
        // giving up.
        if (body.size() > kLargestAnswer) {
            throw AlarmsQueryError(url + " answered more than 16 MB: no alarm list");
        }
    }
    if (info == nullptr || info->status_code != 200) {
        throw AlarmsQueryError("GET /api/alarms at " + url + " answered " +
                               (info == nullptr ? std::string("nothing")
                                                : "status " + std::to_string(info->status_code)));
    }
    Json::Value answer;
    if (const auto error = readStrictJson(body, answer)) {
        throw AlarmsQueryError(url + " answered no JSON: " + error->located());
    }
    if (!answer.isObject() || !answer["alarms"].isArray()) {
        throw AlarmsQueryError(url + " answered no alarm list (no \"alarms\" array)");
    }
    std::ostringstream lines;
    for (const Json::Value& alarm : answer["alarms"]) {
        if (!alarm.isObject()) {
            throw AlarmsQueryError(url + " answered an alarm that is no object");
        }
        const std::string unitName = text(alarm["unit"]);
        // A dataId that is missing or not an unsigned integer shows as unit 0.
        const std::string unit =
            "unit " + std::to_string(alarm["dataId"].isUInt() ? alarm["dataId"].asUInt() : 0);
        // Named as the console names it: a name that only repeats the ID is left out.
        lines << unit << (unitName.empty() || unitName == unit ? "" : " (" + unitName + ")")
              << ": alarm "
              << text(alarm["id"]) << " " << text(alarm["name"]) << ", value "
              << (alarm.isMember("value") ? text(alarm["value"]) : "-") << ", limit "
              << (alarm.isMember("limit") ? text(alarm["limit"]) : "-") << ", since "
              << text(alarm["since"]) << "\n";
    }
    // Only an empty list gets this line, naming the site as the answer gives it.
    if (answer["alarms"].empty()) {
        lines << "no active alarms at site " << text(answer["site"]) << "\n";
    }
    return lines.str();
}
