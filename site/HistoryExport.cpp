/*
 * Turns a store's contents into text on output streams: a tab-separated list of units, the write
 * audit as CSV or JSON lines, and records as CSV or JSON lines. Each export reads rows from
 * HistoryStore in time order and writes each one as soon as it is read. It flushes at the end and
 * returns how many it wrote. Records go through RecordDecoder first. For CSV, each decoded
 * document is parsed as JSON, and the columns come from the first document.
 */
#include "site/HistoryExport.h"

#include "site/DocumentLine.h"
#include "site/HistoryStore.h"
#include "site/JsonText.h"
#include "site/RecordDecoder.h"
#include "site/TimeText.h"
#include "site/UnitPayloads.h"
#include "site/WriteAudit.h"

#include <json/reader.h>
#include <json/writer.h>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kSkippedAlertFlags = "AlertArray";

// Quotes a field only when it holds a comma, quote or line break, and doubles each quote inside:
// a"b becomes "a""b". Plain text is returned unchanged.
std::string csvField(const std::string& text)
{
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

// Strings go out bare and null becomes an empty field. Numbers, booleans, arrays and objects are
// written as JSON; the empty indentation keeps them on one line.
std::string csvValueText(const Json::Value& value)
{
    if (value.isString()) {
        return value.asString();
    }
    if (value.isNull()) {
        return {};
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace

void listUnits(HistoryStore& store, std::ostream& out)
{
    out << "dataId\trecords\tfirst\tlast\n";
    for (const StoredUnit& unit : store.units()) {
        out << unit.dataId << "\t" << unit.count << "\t"
            << isoTimeText(HistoryStore::fromMs(unit.firstMs)) << "\t"
            << isoTimeText(HistoryStore::fromMs(unit.lastMs)) << "\n";
    }
    out.flush();
}

long exportWriteAudit(HistoryStore& store, const ExportRange& range, ExportFormat format,
                      std::ostream& out)
{
    long written = 0;
    if (format == ExportFormat::Csv) {
        out << writeAuditCsvHeader() << "\n";
    }
    for (const WriteAuditEntry& entry : store.writeAudit(range.fromMs, range.toMs)) {
        // A dataId of 0 keeps every unit's attempts.
        if (range.dataId != 0 && entry.dataId != range.dataId) {
            continue;
        }
        ++written;
        out << (format == ExportFormat::Csv ? writeAuditCsvRow(entry)
                                            : jsonText(writeAuditJson(entry)))
            << "\n";
    }
    out.flush();
    return written;
}

long exportRecords(HistoryStore& store, RecordDecoder& decoder, const ExportRange& range,
                   ExportFormat format, std::ostream& out, std::ostream& diagnostics)
{
    long written = 0;
    std::vector<std::string> columns;  // signal names, from the first document
    store.forEach(range.dataId, range.fromMs, range.toMs, [&](const StoredRecord& row) {
        const auto time = HistoryStore::fromMs(row.completedMs);
        const std::string document = decoder.document(row.record, time);
        // An empty document marks a record the decoder refused. It is reported with its byte count
        // and is not counted in written.
        if (document.empty()) {
            diagnostics << "record of unit " << row.dataId << " at " << isoTimeText(time)
                        << " has " << row.record.size() << " bytes, not "
                        << HistoryStore::kRecordSize << "; it is left out" << std::endl;
            return;
        }
        ++written;
        if (format == ExportFormat::Jsonl) {
            out << documentLine(row.dataId, time, document) << "\n";
            return;
        }
        const Json::Value parsed = parseJsonText(document);
        // The first decoded record fixes the column list. Later members not in it are dropped, and
        // a missing one reads as null from the const Json::Value, which gives an empty field. No
        // header is written when no record is.
        if (columns.empty()) {
            for (const std::string& name : parsed.getMemberNames()) {
                // This member is kept out of the columns.
                if (name != kSkippedAlertFlags) {
                    columns.push_back(name);
                }
            }
            out << "dataId,time";
            for (const std::string& name : columns) {
                out << "," << csvField(name);
            }
            out << "\n";
        }
        out << row.dataId << "," << isoTimeText(time);
        for (const std::string& name : columns) {
            out << "," << csvField(csvValueText(parsed[name]));
        }
        out << "\n";
    });
    out.flush();
    return written;
}
