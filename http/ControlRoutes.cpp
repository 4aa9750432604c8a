/*
 * Routes the unit-control part of the web API. answer sorts a path into a write lookup, a
 * writable-register listing or a control request, after checking the data ID and that the site
 * knows the unit. control checks the JSON body against the current site layout and the register's
 * range, then hands the write to ControlWrites, which queues it with the site and keeps it for GET
 * /api/writes/<id>. Refusals the site did not audit itself go through auditRefusal, which gathers
 * what it can from the raw request.
 */
#include "http/ControlRoutes.h"

#include "host/StrictJson.h"
#include "site/Site.h"
#include "site/UnitPayloads.h"

#include <cmath>
#include <limits>

namespace {

const std::string kUnitsPrefix = "/api/units/";
const std::string kWritesPrefix = "/api/writes/";

// A text shorter than `end` never matches.
bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The data ID of /api/units/<dataId>/<route>; false when it is no number.
bool controlledUnit(const std::string& path, const std::string& route, unsigned int& dataId)
{
    // The digits between prefix and route: /api/units/42/control has 21 characters, so substr(11,
    // 21 - 11 - 8) gives "42".
    const std::string number =
        path.substr(kUnitsPrefix.size(), path.size() - kUnitsPrefix.size() - route.size());
    // At most 10 digits keeps stoull from overflowing; the bound check then refuses 4294967296 and
    // above, so the cast below never truncates.
    if (number.empty() || number.size() > 10 ||
        number.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(number) > std::numeric_limits<unsigned int>::max()) {
        return false;
    }
    dataId = static_cast<unsigned int>(std::stoull(number));
    return true;
}

HttpResponse jsonReply(int status, const Json::Value& body)
{
    HttpResponse response;
    response.status = status;
    response.body = jsonText(body);
    return response;
}

HttpResponse writeReply(int status, const ControlWrite& write)
{
    Json::Value body(Json::objectValue);
    body["write"] = write.json();
    return jsonReply(status, body);
}

}  // namespace

ControlRoutes::ControlRoutes(Site& site) : site_(site), writes_(site) {}

bool ControlRoutes::serves(const std::string& path)
{
    // Any path under /api/writes/ is served; a unit path only when it ends in one of the two
    // routes.
    return path.compare(0, kWritesPrefix.size(), kWritesPrefix) == 0 ||
           (path.compare(0, kUnitsPrefix.size(), kUnitsPrefix) == 0 &&
            (endsWith(path, "/control") || endsWith(path, "/writable")));
}

bool ControlRoutes::asksToWrite(const HttpRequest& request)
{
    return request.method == "POST" && request.path.compare(0, kUnitsPrefix.size(),
                                                            kUnitsPrefix) == 0 &&
           endsWith(request.path, "/control");
}

void ControlRoutes::auditRefusal(Site& site, const HttpRequest& request, const WebCaller& caller,
                                 const HttpResponse& refused)
{
    // Whatever the request does not tell stays as set here: data ID 0 when the path holds no
    // number, register -1 and no value when the body lacks them.
    unsigned int dataId = 0;
    controlledUnit(request.path, "/control", dataId);
    Json::Value body;
    int address = -1;
    std::vector<std::uint16_t> values;
    // A value is kept only together with a register, and each only as a whole number from 0 to
    // 65535; a body that is not JSON or not an object keeps neither.
    if (!readStrictJson(request.body, body) && body.isObject()) {
        const Json::Value& asked = body["register"];
        const Json::Value& value = body["value"];
        if (asked.isIntegral() && asked.asInt64() >= 0 && asked.asInt64() <= 65535) {
            address = asked.asInt();
            if (value.isIntegral() && value.asInt64() >= 0 && value.asInt64() <= 65535) {
                values.push_back(static_cast<std::uint16_t>(value.asInt64()));
            }
        }
    }
    Json::Value error;
    // The refusal's own message when its body is {"error": {"message": ...}}, else only its
    // status, such as "refused with status 403".
    std::string reason = "refused with status " + std::to_string(refused.status);
    if (!readStrictJson(refused.body, error) && error["error"]["message"].isString()) {
        reason = error["error"]["message"].asString();
    }
    const std::string who = caller.loggedIn ? "user " + caller.user
                                            : "not logged in, from " + request.client;
    site.auditRefusedWrite(WriteOrigin{WriteOutlet::Http, who}, dataId, address, values, reason);
}

HttpResponse ControlRoutes::answer(const HttpRequest& request, const WebCaller& caller)
{
    const std::string& path = request.path;
    // Write lookup: the rest of the path is the write ID, such as "w-17"; IDs pushed out of the
    // kept list give 404.
    if (path.compare(0, kWritesPrefix.size(), kWritesPrefix) == 0) {
        const auto write = writes_.find(path.substr(kWritesPrefix.size()));
        if (!write) {
            return jsonError(404, "no write " + path.substr(kWritesPrefix.size()) +
                                      " is known (the last 256 are kept)");
        }
        return writeReply(200, *write);
    }
    const bool control = endsWith(path, "/control");
    unsigned int dataId = 0;
    // answer expects a path serves accepted: any unit path not ending in /control is taken as
    // /writable.
    if (!controlledUnit(path, control ? "/control" : "/writable", dataId)) {
        return jsonError(400, "a unit is named by its data ID, a whole number: " + path);
    }
    // A data ID the site holds no snapshot for gets 404 before the layout is looked at.
    if (!site_.snapshot(dataId)) {
        return jsonError(404, "this site has no unit with data ID " + std::to_string(dataId) +
                                  "; /api/units lists them");
    }
    if (!control) {
        return writable(dataId);
    }
    // Every other control reply of 400 or more is audited here, including a malformed body, a
    // register off the list and an out-of-range value.
    HttpResponse response = this->control(dataId, request, caller);
    // 409: the site refused it, and has audited that itself.
    if (response.status >= 400 && response.status != 409) {
        auditRefusal(site_, request, caller, response);
    }
    return response;
}

HttpResponse ControlRoutes::writable(unsigned int dataId) const
{
    // Ranges come from the layout as it stands now and values from the latest snapshot; a unit
    // missing from the layout lists no registers.
    const SiteLayout layout = site_.currentLayout();
    const UnitLayout* unit = layout.findUnit(dataId);
    const UnitSnapshotPtr snapshot = site_.snapshot(dataId);
    Json::Value registers(Json::arrayValue);
    for (const WritableRange& range : unit ? unit->ranges : std::vector<WritableRange>()) {
        Json::Value entry(Json::objectValue);
        entry["register"] = range.address;
        entry["name"] = range.name;
        // A range given as a list of allowed values is shown as that list, otherwise as its min
        // and max.
        if (!range.values.empty()) {
            entry["values"] = Json::Value(Json::arrayValue);
            for (const auto value : range.values) entry["values"].append(value);
        } else {
            entry["min"] = range.min;
            entry["max"] = range.max;
        }
        // null when there is no snapshot or its record lacks the register.
        const auto read = snapshot ? registerInRecord(snapshot->record, range.address)
                                   : std::nullopt;
        entry["value"] = read ? Json::Value(*read) : Json::Value();
        registers.append(entry);
    }
    Json::Value body(Json::objectValue);
    body["dataId"] = dataId;
    body["registers"] = registers;
    return jsonReply(200, body);
}

HttpResponse ControlRoutes::control(unsigned int dataId, const HttpRequest& request,
                                    const WebCaller& caller)
{
    Json::Value body;
    // The checks return one after another before anything is queued: syntax 400, shape 400, whole
    // number 422, writable list and range 403, the range's own refusal 422, then the site 409.
    if (const auto error = readStrictJson(request.body, body)) {
        return jsonError(400, "the control request is not valid JSON: " + error->located());
    }
    const Json::Value& address = body["register"];
    const Json::Value& value = body["value"];
    // Exactly two members: a request with any extra key is refused, not partly obeyed.
    if (!body.isObject() || body.size() != 2 || !address.isIntegral() || !value.isNumeric()) {
        return jsonError(400, "a control request is {\"register\": 13, \"value\": 85}");
    }
    // A fractional value such as 85.5 ends here with 422, quoting it as read.
    if (!value.isIntegral() || std::floor(value.asDouble()) != value.asDouble()) {
        return jsonError(422, "the value must be a whole number, not " +
                                  jsonText(value));
    }
    const SiteLayout layout = site_.currentLayout();
    const UnitLayout* unit = layout.findUnit(dataId);
    const long long registerNumber = address.asInt64();
    const std::string unitName = "unit " + std::to_string(dataId);
    // Being on the writable list is not enough: the register's range is looked up next, and a
    // register without one is refused too.
    if (unit == nullptr || unit->writable.count(static_cast<int>(registerNumber)) == 0 ||
        registerNumber < 0 || registerNumber > 65535) {
        return jsonError(403, "register " + std::to_string(registerNumber) + " is not on " +
                                  unitName + "'s writable list; nothing was written");
    }
    const WritableRange* range = nullptr;
    // When several ranges share the address, the last one found is used.
    for (const WritableRange& each : unit->ranges) {
        if (each.address == registerNumber) range = &each;
    }
    if (range == nullptr) {
        return jsonError(403, "register " + std::to_string(registerNumber) + " of " + unitName +
                                  " has no range in the site file, so the page may not write "
                                  "it; nothing was written");
    }
    // Empty text means the value is allowed; any other text is the reason, answered 422.
    const std::string outside = range->refusal(value.asInt64());
    if (!outside.empty()) {
        return jsonError(422, outside + "; nothing was written");
    }
    std::string refusal;
    // On refusal ask fills `refusal` and gives nothing, answered 409, which the site has audited
    // itself.
    const auto write = writes_.ask(dataId, range->address,
                                   static_cast<std::uint16_t>(value.asInt64()), caller.user,
                                   refusal);
    if (!write) {
        return jsonError(409, "not written: " + refusal);
    }
    // 202: accepted, not yet written; the client follows the write at /api/writes/<id>.
    return writeReply(202, *write);
}
