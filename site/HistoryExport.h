#pragma once
// quorlax-history's work: the units a store holds, and a unit's records as
// CSV (a header of signal names, one row per record) or JSON lines (the
// same lines as the controller's --json output).

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>

class HistoryStore;
class RecordDecoder;

enum class ExportFormat { Csv, Jsonl };

struct ExportRange {
    unsigned int dataId = 0;
    std::int64_t fromMs = std::numeric_limits<std::int64_t>::min();
    std::int64_t toMs = std::numeric_limits<std::int64_t>::max();
};

// "data ID, records, first, last" per unit, one line each, tab-separated.
void listUnits(HistoryStore& store, std::ostream& out);
// The write attempts asked within the range (of its unit only when
// `range.dataId` is not 0), oldest first, as CSV (a header, one row per
// attempt) or JSON lines (WriteAudit.h); how many were written.
long exportWriteAudit(HistoryStore& store, const ExportRange& range, ExportFormat format,
                      std::ostream& out);
// Returns how many records were written; records the device refuses are
// reported to `diagnostics` and left out.
long exportRecords(HistoryStore& store, RecordDecoder& decoder, const ExportRange& range,
                   ExportFormat format, std::ostream& out, std::ostream& diagnostics);
