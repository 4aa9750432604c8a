#include "http/HistoryApi.h"

#include "http/QueryString.h"
#include "site/DocumentLine.h"
#include "site/HistoryStore.h"
#include "site/JsonText.h"
#include "site/RecordDecoder.h"
#include "site/TimeText.h"
#include "site/UnitPayloads.h"

#include <json/value.h>
#include <stdexcept>

namespace {

struct TooManyRows {};

std::int64_t timeParameter(const std::string& name, const std::string& text)
{
    const auto time = parseTimeText(text);
    if (!time) {
        throw std::invalid_argument("\"" + name + "\" needs an ISO 8601 time in UTC "
                                    "(2026-12-15T07:30:00Z) or with its offset "
                                    "(2026-12-15T09:30:00+02:00), a date (2026-12-15) or "
                                    "seconds since 1970, up to 2261-12-31, not \"" +
                                    text + "\"");
    }
    return HistoryStore::toMs(*time);
}

std::int64_t stepParameter(const std::string& text)
{
    std::size_t used = 0;
    double seconds = -1;
    try {
        seconds = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || !(seconds >= 0) || seconds > 365.0 * 86400) {
        throw std::invalid_argument("\"every\" needs a number of seconds from 0 to 31536000, "
                                    "not \"" + text + "\"");
    }
    return static_cast<std::int64_t>(seconds * 1000);
}

std::vector<std::string> signalList(const std::string& text)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        if (comma > start) {
            names.push_back(text.substr(start, comma - start));
        }
        start = comma + 1;
    }
    return names;
}

Json::Value rowValue(unsigned int dataId, const StoredRecord& stored, const std::string& document,
                     const std::vector<std::string>& signals)
{
    Json::Value row = parseJsonText(
        documentLine(dataId, HistoryStore::fromMs(stored.completedMs), document));
    if (!signals.empty() && row["document"].isObject()) {
        Json::Value kept(Json::objectValue);
        for (const std::string& name : signals) {
            if (row["document"].isMember(name)) {
                kept[name] = row["document"][name];
            }
        }
        row["document"] = kept;
    }
    return row;
}

}  // namespace

HistoryQuery parseHistoryQuery(const std::string& query, std::chrono::system_clock::time_point now)
{
    HistoryQuery parsed;
    parsed.toMs = HistoryStore::toMs(now);
    bool haveFrom = false;
    for (const auto& [name, value] : parseQuery(query)) {
        if (name == "from") {
            parsed.fromMs = timeParameter(name, value);
            haveFrom = true;
        } else if (name == "to") {
            parsed.toMs = timeParameter(name, value);
        } else if (name == "signals") {
            parsed.signals = signalList(value);
        } else if (name == "every") {
            parsed.everyMs = stepParameter(value);
        } else {
            throw std::invalid_argument("unknown parameter \"" + name +
                                        "\"; use from, to, signals and every");
        }
    }
    if (!haveFrom) {
        parsed.fromMs = parsed.toMs - 3600 * 1000;
    }
    if (parsed.fromMs > parsed.toMs) {
        throw std::invalid_argument("\"from\" is after \"to\"");
    }
    return parsed;
}

HistoryApi::HistoryApi(const std::string& storePath, const LoadedPlugin& plugin)
    : storePath_(storePath), plugin_(plugin)
{
    if (storePath_.empty()) {
        return;
    }
    decoder_ = std::make_unique<RecordDecoder>(plugin_);
}

HistoryApi::~HistoryApi() = default;

HttpResponse HistoryApi::rows(unsigned int dataId, const std::string& query)
{
    if (storePath_.empty()) {
        return jsonError(404, "this site keeps no history (the site file's \"history\", or "
                              "--history FILE)");
    }
    HistoryQuery window;
    try {
        window = parseHistoryQuery(query, std::chrono::system_clock::now());
    } catch (const std::invalid_argument& error) {
        return jsonError(400, error.what());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value body(Json::objectValue);
    body["dataId"] = dataId;
    Json::Value& rows = body["rows"] = Json::Value(Json::arrayValue);
    std::int64_t nextMs = window.fromMs;
    const std::string tooMany = "the window holds more than " + std::to_string(kMostRows) +
                                " records; ask for a shorter one (from, to) or one row per "
                                "step (every=SECONDS)";
    try {
        if (!store_) {
            store_ = std::make_unique<HistoryStore>(storePath_, true);
        }
        // Known before a row is read, unless a step thins the rows out.
        if (window.everyMs == 0 &&
            store_->count(dataId, window.fromMs, window.toMs) >
                static_cast<std::int64_t>(kMostRows)) {
            return jsonError(413, tooMany);
        }
        store_->forEach(dataId, window.fromMs, window.toMs, [&](const StoredRecord& stored) {
            if (stored.completedMs < nextMs) {
                return;
            }
            if (rows.size() >= kMostRows) {
                throw TooManyRows{};
            }
            const std::string document = decoder_->document(stored.record, HistoryStore::fromMs(stored.completedMs));
            if (document.empty()) {
                return;  // a record of the wrong length, as the export leaves it out
            }
            rows.append(rowValue(dataId, stored, document, window.signals));
            if (window.everyMs > 0) {
                nextMs = stored.completedMs + window.everyMs;
            }
        });
    } catch (const TooManyRows&) {
        return jsonError(413, tooMany);
    } catch (const HostError& error) {
        // Damaged or locked: no part of the window is given as if whole.
        return jsonError(500, error.what());
    }
    HttpResponse response;
    response.body = jsonText(body);
    return response;
}
