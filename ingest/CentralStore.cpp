/*
 * Writes classified messages to PostgreSQL through libpq. write sorts a batch into readings,
 * events and refused messages and turns each group into one JSON array. Each array goes as the
 * single parameter of a set-based INSERT, all between BEGIN and COMMIT. ON CONFLICT DO NOTHING on
 * the primary keys skips rows already stored, and the counts the statements return tell how many
 * were new. Every error goes through fail, which throws DatabaseError marked as either a lost
 * connection or a refusal, so callers can choose between retrying and setting a message aside.
 */
#include "ingest/CentralStore.h"

#include <json/writer.h>
#include <libpq-fe.h>

#include <memory>

namespace {

// Every statement uses IF NOT EXISTS, so createSchema can run on a database that already holds
// some or all of these objects.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS readings (
    site text NOT NULL,
    data_id bigint NOT NULL,
    seq bigint NOT NULL,
    completed_at timestamptz NOT NULL,
    document jsonb NOT NULL,
    received_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (site, data_id, seq));
CREATE INDEX IF NOT EXISTS readings_by_time ON readings (site, data_id, completed_at);
CREATE TABLE IF NOT EXISTS reading_values (
    site text NOT NULL,
    data_id bigint NOT NULL,
    seq bigint NOT NULL,
    completed_at timestamptz NOT NULL,
    signal text NOT NULL,
    value double precision NOT NULL,
    PRIMARY KEY (site, data_id, seq, signal));
CREATE INDEX IF NOT EXISTS reading_values_by_time
    ON reading_values (site, data_id, signal, completed_at);
CREATE TABLE IF NOT EXISTS events (
    site text NOT NULL,
    data_id bigint NOT NULL,
    seq bigint NOT NULL,
    time timestamptz NOT NULL,
    type text NOT NULL,
    payload jsonb NOT NULL,
    received_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (site, data_id, seq));
CREATE INDEX IF NOT EXISTS events_by_time ON events (site, data_id, time);
CREATE TABLE IF NOT EXISTS refused_messages (
    id bigserial PRIMARY KEY,
    received_at timestamptz NOT NULL DEFAULT now(),
    broker text NOT NULL,
    topic text NOT NULL,
    payload bytea NOT NULL,
    reason text NOT NULL);
)";

// New readings, and the numeric signals of each new one; gives how many
// were new.
const char* const kInsertReadings = R"(
WITH batch AS (
    SELECT * FROM jsonb_to_recordset($1::jsonb)
        AS b(site text, data_id bigint, seq bigint, completed_at timestamptz, document jsonb)),
inserted AS (
    INSERT INTO readings (site, data_id, seq, completed_at, document)
    SELECT site, data_id, seq, completed_at, document FROM batch
    ON CONFLICT DO NOTHING
    RETURNING site, data_id, seq, completed_at, document),
signals AS (
    INSERT INTO reading_values (site, data_id, seq, completed_at, signal, value)
    SELECT i.site, i.data_id, i.seq, i.completed_at, e.key, e.value::double precision
    FROM inserted i, jsonb_each(i.document) e WHERE jsonb_typeof(e.value) = 'number'
    ON CONFLICT DO NOTHING
    RETURNING 1)
SELECT (SELECT count(*) FROM inserted), (SELECT count(*) FROM signals))";

// Counts only rows actually inserted. A conflicting (site, data_id, seq) is skipped and not
// counted, so the caller takes duplicates as batch size minus this count.
const char* const kInsertEvents = R"(
WITH inserted AS (
    INSERT INTO events (site, data_id, seq, time, type, payload)
    SELECT site, data_id, seq, time, type, payload FROM jsonb_to_recordset($1::jsonb)
        AS b(site text, data_id bigint, seq bigint, time timestamptz, type text, payload jsonb)
    ON CONFLICT DO NOTHING
    RETURNING 1)
SELECT count(*) FROM inserted)";

// There is no conflict clause, so each refused message written adds a row. The payload arrives as
// hex text and decode turns it back into bytes for the bytea column.
const char* const kInsertRefused = R"(
INSERT INTO refused_messages (broker, topic, payload, reason)
SELECT broker, topic, decode(payload, 'hex'), reason FROM jsonb_to_recordset($1::jsonb)
    AS b(broker text, topic text, payload text, reason text))";

// Two lowercase hex digits per byte, high nibble first: byte 0xA5 becomes "a5", so the result is
// twice the input's length.
std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

// Texts a refused message carries may be any bytes: only ASCII goes into
// the JSON batch, the rest as '?'.
std::string printable(const std::string& text)
{
    std::string clean;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Example: "a\tb" becomes "a?b", and each byte of a multi-byte UTF-8 character becomes its
        // own '?'.
        clean += byte >= 0x20 && byte < 0x7f ? c : '?';
    }
    return clean;
}

std::string batchText(const Json::Value& batch)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, batch);
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// A connection not in CONNECTION_OK counts as lost, and so does a call that gave no result at all.
// A result without a SQLSTATE counts as a refusal; otherwise the SQLSTATE decides.
bool isConnectionProblem(PGconn* connection, PGresult* result)
{
    if (PQstatus(connection) != CONNECTION_OK) {
        return true;
    }
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr) {
        return result == nullptr;
    }
    const std::string code = state;
    // Connection exceptions, and the server shutting down or not yet up.
    return code.rfind("08", 0) == 0 || code == "57P01" || code == "57P02" || code == "57P03" ||
           code == "53300";
}

}  // namespace

// On failure, trailing newlines and spaces are trimmed from libpq's message. The connection is
// freed and set to null so the destructor skips it, and a DatabaseError marked as lost is thrown.
CentralStore::CentralStore(const std::string& connection)
{
    connection_ = PQconnectdb(connection.c_str());
    if (PQstatus(connection_) != CONNECTION_OK) {
        std::string message = PQerrorMessage(connection_);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        PQfinish(connection_);
        connection_ = nullptr;
        throw DatabaseError("the database cannot be reached (" + message + ")", true);
    }
    execute("SET client_min_messages = warning");
}

CentralStore::~CentralStore()
{
    if (connection_ != nullptr) {
        PQfinish(connection_);
    }
}

// Uses the result's message and falls back to the connection's when the result is null or carries
// none.
void CentralStore::fail(const std::string& what, PGresult* result)
{
    std::string message = result != nullptr ? PQresultErrorMessage(result) : "";
    if (message.empty()) message = PQerrorMessage(connection_);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    const bool lost = isConnectionProblem(connection_, result);
    throw DatabaseError(what + " (" + message + ")", lost);
}

void CentralStore::execute(const std::string& sql)
{
    // Result clears the PGresult on every path, including when fail throws.
    const Result result(PQexec(connection_, sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        // Only the SQL up to its first '(' or newline is quoted. Example: "BEGIN" and "SET
        // client_min_messages = warning" appear whole.
        fail("the database refused \"" + sql.substr(0, sql.find_first_of("(\n")) + "\"", result.get());
    }
}

void CentralStore::createSchema() { execute(kSchema); }

WriteCounts CentralStore::write(const std::string& broker,
                                const std::vector<ReceivedMessage>& messages)
{
    // Sorting first lets each group become one statement whatever the batch size. Refused messages
    // keep only printable text and a hex payload, so the JSON text stays valid whatever bytes they
    // hold.
    Json::Value readings(Json::arrayValue), events(Json::arrayValue), refused(Json::arrayValue);
    for (const ReceivedMessage& message : messages) {
        const IngestRow& row = message.row;
        Json::Value entry(Json::objectValue);
        if (row.kind == IngestKind::Refused) {
            entry["broker"] = broker;
            entry["topic"] = printable(message.topic);
            entry["payload"] = hexOf(message.payload);
            entry["reason"] = printable(row.reason);
            refused.append(entry);
            continue;
        }
        entry["site"] = row.site;
        // Json::Int64 keeps 64-bit ids exact in the JSON text.
        entry["data_id"] = Json::Int64(row.dataId);
        entry["seq"] = Json::Int64(row.sequence);
        if (row.kind == IngestKind::Reading) {
            entry["completed_at"] = row.time;
            entry["document"] = row.body;
            readings.append(entry);
        } else {
            entry["time"] = row.time;
            entry["type"] = row.type;
            entry["payload"] = row.body;
            events.append(entry);
        }
    }
    WriteCounts counts;
    // BEGIN runs before the try, so a failing BEGIN throws without a ROLLBACK attempt.
    execute("BEGIN");
    try {
        // Sends the array as the one text parameter $1 and leaves its type to the ::jsonb cast in
        // the SQL. The returned Result owns the PGresult so the caller can read counts from it.
        const auto run = [this](const char* sql, const Json::Value& batch, const char* what) {
            const std::string text = batchText(batch);
            const char* values[] = {text.c_str()};
            Result result(PQexecParams(connection_, sql, 1, nullptr, values, nullptr, nullptr, 0),
                          PQclear);
            const ExecStatusType status = PQresultStatus(result.get());
            if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
                fail(std::string("the database refused the ") + what, result.get());
            }
            return result;
        };
        if (!readings.empty()) {
            const Result result = run(kInsertReadings, readings, "readings");
            // Column 0 of the single row is the number of new readings; the signal count in column
            // 1 is not read. Example: 10 readings of which 3 were already stored give 7 readings
            // and 3 duplicates.
            counts.readings = std::stol(PQgetvalue(result.get(), 0, 0));
            counts.duplicates += static_cast<long>(readings.size()) - counts.readings;
        }
        if (!events.empty()) {
            const Result result = run(kInsertEvents, events, "events");
            counts.events = std::stol(PQgetvalue(result.get(), 0, 0));
            counts.duplicates += static_cast<long>(events.size()) - counts.events;
        }
        if (!refused.empty()) {
            run(kInsertRefused, refused, "refused messages");
            counts.refused = static_cast<long>(refused.size());
        }
        execute("COMMIT");
    } catch (const DatabaseError&) {
        // ROLLBACK is tried only on a live connection, and its outcome is ignored. The original
        // error is then rethrown unchanged.
        if (PQstatus(connection_) == CONNECTION_OK) {
            PQclear(PQexec(connection_, "ROLLBACK"));
        }
        throw;
    }
    return counts;
}
