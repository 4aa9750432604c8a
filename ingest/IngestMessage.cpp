/*
 * Turns a topic and payload into an IngestRow. The topic must end in /units/<data ID>/readings or
 * /events under a configured site base. The payload must be a strict JSON object whose dataId
 * matches the topic, with a positive seq and a parseable time. The first failed check returns a
 * Refused row with a fixed reasonKind and a per-message detail in reason. Readings keep their
 * remaining members as the document; events keep the whole payload.
 */
#include "ingest/IngestMessage.h"

#include "host/StrictJson.h"
#include "site/TimeText.h"

#include <limits>

namespace {

// reason is kind + ": " + detail, or the kind alone when detail is empty.
IngestRow refusedRow(const std::string& kind, const std::string& detail = "")
{
    IngestRow row;
    row.kind = IngestKind::Refused;
    row.reasonKind = kind;
    row.reason = detail.empty() ? kind : kind + ": " + detail;
    return row;
}

// Whether `base` is matched by the subscription pattern `pattern`.
bool matchesBase(const std::string& pattern, const std::string& base)
{
    // Compares level by level, split at '/'. "+" matches any one level, and both must end at the
    // same level. Example: "a/+/c" matches "a/b/c" but not "a/b" or "a/b/c/d". No other level is
    // treated as a wildcard.
    std::size_t p = 0, b = 0;
    while (p <= pattern.size() && b <= base.size()) {
        const std::size_t pEnd = std::min(pattern.find('/', p), pattern.size());
        const std::size_t bEnd = std::min(base.find('/', b), base.size());
        const std::string level = pattern.substr(p, pEnd - p);
        if (level != "+" && level != base.substr(b, bEnd - b)) return false;
        if (pEnd == pattern.size() || bEnd == base.size()) {
            return pEnd == pattern.size() && bEnd == base.size();
        }
        p = pEnd + 1;
        b = bEnd + 1;
    }
    return false;
}

// Unsigned values above the int64 maximum are refused before asInt64, so it only sees values it
// can represent.
bool wholeNumber(const Json::Value& value, std::int64_t lowest, std::int64_t& number)
{
    if (!value.isIntegral()) return false;
    if (value.isUInt64() && value.asUInt64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
    }
    number = value.asInt64();
    return number >= lowest;
}

}  // namespace

IngestRow classifyMessage(const IngestBroker& broker, const std::string& topic,
                          const std::string& payload)
{
    const std::string units = "/units/";
    const auto unitsAt = topic.rfind(units);
    const auto leafAt = topic.rfind('/');
    // rfind uses the last "/units/". A topic is refused when it lacks that segment or when its
    // last '/' is the one closing it. Example: "s/units/5/readings" gives base "s", unit level "5"
    // and leaf "readings".
    if (unitsAt == std::string::npos || leafAt <= unitsAt + units.size() - 1) {
        return refusedRow("not a unit's readings or events topic", topic);
    }
    const std::string base = topic.substr(0, unitsAt);
    const std::string unitLevel = topic.substr(unitsAt + units.size(), leafAt - unitsAt - units.size());
    const std::string leaf = topic.substr(leafAt + 1);
    if (leaf != "readings" && leaf != "events") {
        return refusedRow("not a unit's readings or events topic", topic);
    }
    const auto site = broker.sites.find(base);
    if (site == broker.sites.end()) {
        bool subscribed = false;
        // The pattern match only changes the wording, telling a site missing from the
        // configuration from one that is not subscribed.
        for (const auto& pattern : broker.basePatterns) subscribed = subscribed || matchesBase(pattern, base);
        return refusedRow("from a site that is not in the configuration",
                          base + (subscribed ? "" : " (not subscribed)") +
                              "; add it to the broker's \"sites\"");
    }
    std::int64_t topicUnit = 0;
    // Digits only, no leading zero, at most 10 digits so stoll cannot overflow, then a range
    // check. Example: "007" and "0" are refused, "7" is accepted.
    if (unitLevel.empty() || unitLevel.size() > 10 || unitLevel.find_first_not_of("0123456789") != std::string::npos ||
        (unitLevel.size() > 1 && unitLevel[0] == '0') || (topicUnit = std::stoll(unitLevel)) < 1 ||
        topicUnit > 4294967295LL) {
        return refusedRow("the unit level is not a data ID", topic);
    }
    // Checked before parsing, so a raw NUL gets this reason rather than a parse error.
    if (payload.find('\0') != std::string::npos) {
        return refusedRow("the payload holds a NUL byte");
    }
    Json::Value value;
    if (const auto error = readStrictJson(payload, value)) {
        return refusedRow("the payload is not JSON", error->located());
    }
    if (!value.isObject()) {
        return refusedRow("the payload is not a JSON object");
    }
    IngestRow row;
    row.site = site->second;
    std::int64_t dataId = 0;
    // A missing member reads as null and fails isIntegral, so an absent dataId and a mismatched
    // one are refused alike.
    if (!wholeNumber(value["dataId"], 1, dataId) || dataId != topicUnit) {
        return refusedRow("\"dataId\" is not the topic's unit", "topic unit " + unitLevel);
    }
    row.dataId = dataId;
    if (!wholeNumber(value["seq"], 1, row.sequence)) {
        return refusedRow("\"seq\" is not a whole number from 1");
    }
    const char* timeMember = leaf == "readings" ? "completedAt" : "time";
    const Json::Value& time = value[timeMember];
    if (!time.isString() || !parseTimeText(time.asString())) {
        return refusedRow(std::string("\"") + timeMember + "\" is not a time");
    }
    row.time = time.asString();
    // jsonb takes no NUL character in a text.
    if (payload.find("\\u0000") != std::string::npos) {
        return refusedRow("the payload holds a NUL character");
    }
    // Members stored in their own columns are removed, leaving only signals. CentralStore then
    // puts each numeric signal into reading_values.
    if (leaf == "readings") {
        row.kind = IngestKind::Reading;
        row.body = value;
        row.body.removeMember("seq");
        row.body.removeMember("dataId");
        row.body.removeMember("completedAt");
    } else {
        if (!value["type"].isString() || value["type"].asString().empty()) {
            return refusedRow("an event without \"type\"");
        }
        row.kind = IngestKind::Event;
        row.type = value["type"].asString();
        row.body = value;
    }
    return row;
}
