#pragma once
// GET /api/units/<dataId>/history?from=&to=&signals=&every=
//   {"dataId":1,"rows":[...]}: each row one object of the history export's
//   JSON lines ({"dataId","time","document"}), decoded by the plug-in the
//   same way, its document cut down to `signals` when given.
// from/to: ISO 8601 in UTC or seconds since 1970 (both included; default the
// last hour up to now). every=SECONDS keeps only rows at least that far
// apart (the first, then the next one a step later, ...), so a long window
// fits the bound on rows.
// A window beyond the bound is refused (413) before a record is decoded: the
// rows are counted first. The answer is then written in chunks of a page of
// rows each, the store and the decoding device taken for one page at a time,
// so requests take turns and none holds the whole answer in memory. A store
// found damaged once the answer has begun ends it cut short (no last chunk).

#include "http/HttpExchange.h"
#include "site/PluginLoader.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class HistoryStore;
class RecordDecoder;

struct HistoryQuery {
    std::int64_t fromMs = 0;
    std::int64_t toMs = 0;
    std::vector<std::string> signals;  // empty: every member
    std::int64_t everyMs = 0;          // 0: every row
};

// Throws std::invalid_argument saying which parameter is wrong and why.
HistoryQuery parseHistoryQuery(const std::string& query, std::chrono::system_clock::time_point now);

class HistoryApi {
public:
    static constexpr std::size_t kMostRows = 10000;
    static constexpr int kPageRows = 256;

    // `storePath` empty: the site keeps no history. Creates the decoding
    // device now (call before the site's lines start).
    HistoryApi(const std::string& storePath, const LoadedPlugin& plugin);
    ~HistoryApi();

    HttpResponse rows(unsigned int dataId, const std::string& query);

private:
    // The rows the window keeps (after its step), counted up to kMostRows + 1.
    std::size_t keptRows(unsigned int dataId, const HistoryQuery& window);
    // Writes the answer's body; false when it could not be finished.
    bool writeRows(unsigned int dataId, const HistoryQuery& window, BodyWriter& out);

    std::string storePath_;
    LoadedPlugin plugin_;  // outlives the decoding device
    std::mutex mutex_;  // one request at a time uses the store and the device
    std::unique_ptr<HistoryStore> store_;
    std::unique_ptr<RecordDecoder> decoder_;
};
