#pragma once
// The audit of register writes: every write asked of the site, from any
// outlet (MQTT, the web, the command line), with who asked, when, the
// unit, the register, the value before and the value asked for, and how it
// ended. The site records each attempt as it starts and as it ends (see
// Site::queueWrite); the history writer stores it in the history store
// (table write_audit), `quorlax-history STORE audit` exports it, the
// console prints one line per attempt once it has ended, /api/audit shows
// the latest.

#include <chrono>
#include <cstdint>
#include <json/value.h>
#include <optional>
#include <string>
#include <vector>

enum class WriteOutlet { Mqtt, Http, CommandLine };

// Where a write came from: the outlet, and who there ("operator ana" on the
// web, the MQTT command's id, "command line").
struct WriteOrigin {
    WriteOutlet outlet = WriteOutlet::CommandLine;
    std::string who;
};

// "mqtt", "http", "command line"
const char* writeOutletName(WriteOutlet outlet);

enum class WriteOutcome {
    Waiting,          // queued, not yet carried out
    Refused,          // not sent: the reason says why
    NotAcknowledged,  // sent, but the unit did not acknowledge it (no answer, another echo)
    Acknowledged,     // the unit acknowledged it; its read-back is still to come
    Confirmed,        // acknowledged, and the next cycle read the new value back
    NotConfirmed,     // acknowledged, but the read-back did not show it: the reason says why
};

// "waiting", "refused", "not acknowledged", "acknowledged", "confirmed", "not confirmed"
const char* writeOutcomeName(WriteOutcome outcome);
// The outcome named so; none for another text.
std::optional<WriteOutcome> writeOutcomeNamed(const std::string& name);
// Whether nothing more will happen to an attempt with this outcome.
bool writeOutcomeIsFinal(WriteOutcome outcome);

struct WriteAuditEntry {
    // The attempt's number in this run of the site (1, 2, ...); the store
    // numbers its rows itself.
    std::uint64_t attempt = 0;
    std::int64_t storedId = 0;  // the store's number, when read back from it
    std::chrono::system_clock::time_point askedAt{};
    WriteOrigin origin;
    unsigned int dataId = 0;
    int address = 0;  // the first register written; -1 when the request named none
    // The values before, as the last completed cycle read them; none where
    // the cycle does not read a register (or no cycle has completed yet).
    std::vector<std::optional<std::uint16_t>> oldValues;
    std::vector<std::uint16_t> newValues;
    WriteOutcome outcome = WriteOutcome::Waiting;
    std::string reason;  // why refused, not acknowledged or not confirmed
    // When the unit answered (acknowledged or not) and when the attempt
    // ended; epoch until then.
    std::chrono::system_clock::time_point answeredAt{};
    std::chrono::system_clock::time_point endedAt{};
};

// {"id","askedAt","outlet","who","dataId","register","oldValues",
// "newValues","outcome","reason","answeredAt","endedAt"}: the export's
// JSON lines and /api/audit. Times ISO 8601 UTC, null until they happen;
// an old value not known is null; "id" the store's number (or the
// attempt's in this run when not stored).
Json::Value writeAuditJson(const WriteAuditEntry& entry);
// The CSV columns in that order, and one entry's row.
std::string writeAuditCsvHeader();
std::string writeAuditCsvRow(const WriteAuditEntry& entry);

// "85,170" with "?" for a value not known.
std::string auditValuesText(const std::vector<std::optional<std::uint16_t>>& values);
std::string auditValuesText(const std::vector<std::uint16_t>& values);
// The console's line for an attempt, once it has ended:
// "audit: write 7: unit 1 register 13 85 -> 170 by http user ana: confirmed"
std::string auditLine(const WriteAuditEntry& entry);
