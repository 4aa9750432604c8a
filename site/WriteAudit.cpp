/*
 * Turns write-audit entries into their text forms: the console line, one JSON object and a CSV
 * row, along with the name lookups these share. Outcome names come from one table read both ways,
 * so a name written by writeOutcomeName is parsed back by writeOutcomeNamed. The zero time point
 * stands for a time that has not happened yet; it comes out null in JSON and empty in CSV. An
 * unset storedId falls back to the attempt number of this run.
 */
#include "site/WriteAudit.h"

#include "site/PrintableText.h"
#include "site/TimeText.h"

const char* writeOutletName(WriteOutlet outlet)
{
    switch (outlet) {
    case WriteOutlet::Mqtt: return "mqtt";
    case WriteOutlet::Http: return "http";
    case WriteOutlet::CommandLine: return "command line";
    }
    // Reached only for a value outside the enumerators, since every case returns.
    return "unknown";
}

namespace {

struct OutcomeName {
    WriteOutcome outcome;
    const char* name;
};

// There is one row per outcome, and writeOutcomeName and writeOutcomeNamed both scan it. An
// outcome added here is therefore both named and parsed.
const OutcomeName kOutcomeNames[] = {
    {WriteOutcome::Waiting, "waiting"},
    {WriteOutcome::Refused, "refused"},
    {WriteOutcome::NotAcknowledged, "not acknowledged"},
    {WriteOutcome::Acknowledged, "acknowledged"},
    {WriteOutcome::Confirmed, "confirmed"},
    {WriteOutcome::NotConfirmed, "not confirmed"},
};

}  // namespace

const char* writeOutcomeName(WriteOutcome outcome)
{
    for (const OutcomeName& each : kOutcomeNames) {
        if (each.outcome == outcome) {
            return each.name;
        }
    }
    return "unknown";
}

std::optional<WriteOutcome> writeOutcomeNamed(const std::string& name)
{
    for (const OutcomeName& each : kOutcomeNames) {
        if (name == each.name) {
            return each.outcome;
        }
    }
    return std::nullopt;
}

// Waiting and Acknowledged still expect a send or a read-back; every other outcome ends the
// attempt.
bool writeOutcomeIsFinal(WriteOutcome outcome)
{
    return outcome != WriteOutcome::Waiting && outcome != WriteOutcome::Acknowledged;
}

std::string auditValuesText(const std::vector<std::optional<std::uint16_t>>& values)
{
    std::string text;
    for (const auto& value : values) {
        // Commas go between values, never leading, and an unknown value reads "?": {85, none, 170}
        // gives "85,?,170".
        text += (text.empty() ? "" : ",") + (value ? std::to_string(*value) : std::string("?"));
    }
    return text;
}

std::string auditValuesText(const std::vector<std::uint16_t>& values)
{
    std::string text;
    for (std::uint16_t value : values) {
        text += (text.empty() ? "" : ",") + std::to_string(value);
    }
    return text;
}

std::string auditLine(const WriteAuditEntry& entry)
{
    std::string line = "audit: write " + std::to_string(entry.attempt) + ": unit " +
                       std::to_string(entry.dataId);
    // A negative address means the request named no register, so the whole register and values
    // part is left out.
    if (entry.address >= 0) {
        line += " register " + std::to_string(entry.address) + " " +
                (entry.oldValues.empty() ? std::string("?") : auditValuesText(entry.oldValues)) +
                " -> " + auditValuesText(entry.newValues);
    }
    line += " by " + std::string(writeOutletName(entry.origin.outlet));
    // For the command line, who adds nothing to the outlet name and is left off. The other who
    // texts, and the reason, pass through printableText before going into the line.
    if (!entry.origin.who.empty() && entry.origin.outlet != WriteOutlet::CommandLine) {
        line += " " + printableText(entry.origin.who);
    }
    line += ": " + std::string(writeOutcomeName(entry.outcome));
    if (!entry.reason.empty()) {
        line += " (" + printableText(entry.reason) + ")";
    }
    return line;
}

namespace {

Json::Value auditTimeJson(std::chrono::system_clock::time_point time)
{
    // The default time point marks a time that has not happened yet; any other time becomes ISO
    // text.
    return time == std::chrono::system_clock::time_point{} ? Json::Value()
                                                           : Json::Value(isoTimeText(time));
}

std::string auditTimeCsv(std::chrono::system_clock::time_point time)
{
    return time == std::chrono::system_clock::time_point{} ? std::string() : isoTimeText(time);
}

std::string auditCsvField(const std::string& text)
{
    // Fields without a comma, quote, CR or LF go as they are. Others are wrapped in quotes with
    // inner quotes doubled, so a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

}  // namespace

Json::Value writeAuditJson(const WriteAuditEntry& entry)
{
    Json::Value out(Json::objectValue);
    // A row read back from the store carries its own number; an entry held only in memory shows
    // its attempt number instead.
    out["id"] = Json::Int64(entry.storedId != 0 ? entry.storedId
                                                : static_cast<std::int64_t>(entry.attempt));
    out["askedAt"] = auditTimeJson(entry.askedAt);
    out["outlet"] = writeOutletName(entry.origin.outlet);
    out["who"] = entry.origin.who;
    out["dataId"] = entry.dataId;
    // The register is null rather than -1 when the request named none. Unknown old values are null
    // inside the array.
    out["register"] = entry.address >= 0 ? Json::Value(entry.address) : Json::Value();
    Json::Value oldValues(Json::arrayValue);
    for (const auto& value : entry.oldValues) {
        oldValues.append(value ? Json::Value(*value) : Json::Value());
    }
    out["oldValues"] = oldValues;
    Json::Value newValues(Json::arrayValue);
    for (std::uint16_t value : entry.newValues) {
        newValues.append(value);
    }
    out["newValues"] = newValues;
    out["outcome"] = writeOutcomeName(entry.outcome);
    out["reason"] = entry.reason;
    out["answeredAt"] = auditTimeJson(entry.answeredAt);
    out["endedAt"] = auditTimeJson(entry.endedAt);
    return out;
}

std::string writeAuditCsvHeader()
{
    return "id,askedAt,outlet,who,dataId,register,oldValues,newValues,outcome,reason,answeredAt,"
           "endedAt";
}

std::string writeAuditCsvRow(const WriteAuditEntry& entry)
{
    const std::int64_t id = entry.storedId != 0 ? entry.storedId
                                                : static_cast<std::int64_t>(entry.attempt);
    // The column order must match writeAuditCsvHeader. Text fields go through auditCsvField, while
    // ids, numbers and times are written bare. Unlike auditLine, empty old values give an empty
    // field, not "?".
    return std::to_string(id) + "," + auditTimeCsv(entry.askedAt) + "," +
           auditCsvField(writeOutletName(entry.origin.outlet)) + "," +
           auditCsvField(entry.origin.who) + "," + std::to_string(entry.dataId) + "," +
           (entry.address >= 0 ? std::to_string(entry.address) : std::string()) + "," +
           auditCsvField(auditValuesText(entry.oldValues)) + "," +
           auditCsvField(auditValuesText(entry.newValues)) + "," +
           auditCsvField(writeOutcomeName(entry.outcome)) + "," + auditCsvField(entry.reason) +
           "," + auditTimeCsv(entry.answeredAt) + "," + auditTimeCsv(entry.endedAt);
}
