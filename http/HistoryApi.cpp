/*
 * Answers the history route in two stages. parseHistoryQuery turns the query string into a window
 * in milliseconds and throws std::invalid_argument for any bad or unknown parameter. rows then
 * opens the store on first use and, under the mutex, counts the rows the window keeps, so an
 * oversized window is refused with 413 before anything is decoded. The answer is a streamBody that
 * calls writeRows later; writeRows takes the mutex again for each page, decodes each kept record
 * with the plug-in and writes the page as one piece. The lambda holds `this`, so the HistoryApi
 * must outlive every answer still being written.
 */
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

// Turns a from or to value into milliseconds since 1970. A value parseTimeText cannot read is
// refused with a message that names the parameter and quotes the text.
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

// Reads every=SECONDS as milliseconds, fractions allowed: "90" gives 90000 and "1.5" gives 1500.
// The whole text must be a number: stod stops after 2 of the 3 characters of "10s", so it is
// refused.
std::int64_t stepParameter(const std::string& text)
{
    std::size_t used = 0;
    // Starts negative so that text stod cannot read at all is refused. An empty text leaves used
    // at 0, equal to its size, and only the -1 check catches it.
    double seconds = -1;
    try {
        seconds = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // !(seconds >= 0) also refuses NaN, and the upper bound refuses infinity; the bound is one
    // 365-day year.
    if (used != text.size() || !(seconds >= 0) || seconds > 365.0 * 86400) {
        throw std::invalid_argument("\"every\" needs a number of seconds from 0 to 31536000, "
                                    "not \"" + text + "\"");
    }
    return static_cast<std::int64_t>(seconds * 1000);
}

// Splits the signals list at commas and drops empty names: "a,,b," gives a and b. An empty value
// gives no names, which leaves the document whole.
std::vector<std::string> signalList(const std::string& text)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    // The <= lets a last name with no comma after it still be taken; start then goes one past the
    // end and the loop stops.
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

// Makes a row the same way the export does, by parsing the JSON line documentLine writes. It then
// keeps only the requested signals the document has; names it lacks are skipped silently, so when
// none match the document is an empty object.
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

// Parameters may come in any order, and a repeated one takes its last value. `to` defaults to now.
// `from` is settled after the loop, so it defaults to an hour before whatever `to` ended as:
// to=7200 alone gives a window from 3600000 to 7200000 ms.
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
    // from equal to to is allowed: the window is then the rows at that one millisecond, since both
    // ends are included.
    if (parsed.fromMs > parsed.toMs) {
        throw std::invalid_argument("\"from\" is after \"to\"");
    }
    return parsed;
}

// Without a store path no decoder is made, and rows answers 404 before either would be used.
HistoryApi::HistoryApi(const std::string& storePath, const LoadedPlugin& plugin)
    : storePath_(storePath), plugin_(plugin)
{
    if (storePath_.empty()) {
        return;
    }
    decoder_ = std::make_unique<RecordDecoder>(plugin_);
}

HistoryApi::~HistoryApi() = default;

// With no step the count is the answer, and beyond kMostRows it is returned as it is, larger than
// the bound. With a step it replays writeRows's selection on the times alone: a row is kept when
// it is at least everyMs after the last kept one. With every=60 and rows at 0, 30, 60 and 90 s, it
// keeps 0 and 60.
std::size_t HistoryApi::keptRows(unsigned int dataId, const HistoryQuery& window)
{
    const std::int64_t all = store_->count(dataId, window.fromMs, window.toMs);
    if (window.everyMs == 0 || all <= static_cast<std::int64_t>(kMostRows)) {
        // Every row is kept: read their places all the same, so damage is
        // said before the answer begins rather than cutting it short.
        if (all <= static_cast<std::int64_t>(kMostRows)) {
            store_->forEachTime(dataId, window.fromMs, window.toMs,
                                [](std::int64_t) { return true; });
        }
        return static_cast<std::size_t>(all);
    }
    std::size_t kept = 0;
    std::int64_t nextMs = window.fromMs;
    store_->forEachTime(dataId, window.fromMs, window.toMs, [&](std::int64_t completedMs) {
        if (completedMs >= nextMs) {
            ++kept;
            nextMs = completedMs + window.everyMs;
        }
        // Going on only while kept is at most kMostRows is what bounds the count at kMostRows + 1,
        // which the caller needs in order to tell a window that is too large.
        return kept <= kMostRows;
    });
    return kept;
}

// Refusals that need no rows come first: 404 without a store, 400 for a bad query. The store is
// opened on the first request that gets this far, under the mutex, and stays open for later ones.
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
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!store_) {
            store_ = std::make_unique<HistoryStore>(storePath_, true);
        }
        // The count and the writing take the mutex separately, so rows can arrive in between;
        // writeRows checks the bound again as it goes.
        if (keptRows(dataId, window) > kMostRows) {
            return jsonError(413, "the window holds more than " + std::to_string(kMostRows) +
                                      " records; ask for a shorter one (from, to) or one row "
                                      "per step (every=SECONDS)");
        }
    } catch (const HostError& error) {
        // Damaged or locked: no part of the window is given as if whole.
        return jsonError(500, error.what());
    }
    HttpResponse response;
    // The window is captured by value, because this call's locals are gone by the time the server
    // writes the body.
    response.streamBody = [this, dataId, window](BodyWriter& out) {
        return writeRows(dataId, window, out);
    };
    return response;
}

// Pages through the store with `after` as the cursor. It holds the mutex for one page at a time
// and writes that page's rows as one piece after the lock is let go, so a slow client does not
// hold up other requests.
bool HistoryApi::writeRows(unsigned int dataId, const HistoryQuery& window, BodyWriter& out)
{
    if (!out.write("{\"dataId\":" + std::to_string(dataId) + ",\"rows\":[")) {
        return false;
    }
    // Before the window's first row: rows at fromMs itself are after it.
    StoredPosition after{window.fromMs, -1};
    // With no step nextMs stays at fromMs, so every row passes the step check.
    std::int64_t nextMs = window.fromMs;
    std::size_t written = 0;
    while (true) {
        std::string text;
        bool last = false;
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::vector<StoredRecord> page = store_->after(dataId, after, kPageRows);
            // A short page is the store's last. A full one may be followed by more, so the loop
            // asks again.
            last = page.size() < static_cast<std::size_t>(kPageRows);
            for (const StoredRecord& stored : page) {
                if (stored.completedMs > window.toMs) {
                    last = true;
                    break;
                }
                // The cursor moves past every record looked at, skipped ones too, so the next page
                // never returns them again.
                after = stored.position();
                if (stored.completedMs < nextMs) {
                    continue;
                }
                const std::string document =
                    decoder_->document(stored.record, HistoryStore::fromMs(stored.completedMs));
                if (document.empty()) {
                    continue;  // a record of the wrong length, as the export leaves it out
                }
                if (++written > kMostRows) {
                    return false;  // the window grew past the bound while it was written
                }
                // The comma depends on written across all pages, because the rows of every page
                // form one JSON array.
                text += (written > 1 ? "," : "") +
                        jsonText(rowValue(dataId, stored, document, window.signals));
                if (window.everyMs > 0) {
                    nextMs = stored.completedMs + window.everyMs;
                }
            }
        } catch (const HostError&) {
            return false;  // damaged or locked since the answer began: cut short
        }
        // A page with no kept rows writes nothing. A false write means the client is gone, so the
        // loop stops there.
        if (!text.empty() && !out.write(text)) {
            return false;
        }
        // The closing bracket is written only after the last page, so a false return anywhere
        // before leaves the array unclosed and, when chunked, without its last chunk.
        if (last) {
            return out.write("]}");
        }
    }
}
