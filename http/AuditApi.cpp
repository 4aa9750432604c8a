/*
 * Serves the audit route by joining two sources. First come the writes this run's site keeps.
 * Then, when a store path is set and fewer than the limit came back, entries from earlier runs are
 * read from the history store, up to the moment this object was made. The store is opened on first
 * need and used by one request at a time.
 */
#include "http/AuditApi.h"

#include "http/QueryString.h"
#include "site/HistoryStore.h"
#include "site/Site.h"
#include "site/UnitPayloads.h"
#include "site/WriteAudit.h"

#include <json/value.h>
#include <limits>
#include <stdexcept>

AuditApi::AuditApi(const Site& site, const std::string& storePath)
    : site_(site), storePath_(storePath), since_(std::chrono::system_clock::now())
{
}

AuditApi::~AuditApi() = default;

HttpResponse AuditApi::latest(const std::string& query)
{
    int limit = 50;
    try {
        for (const auto& [name, value] : parseQuery(query)) {
            if (name != "limit") {
                return jsonError(400, "unknown parameter \"" + name + "\"; use limit");
            }
            // Up to three digits only, so stoi cannot fail or overflow here; 0 and 501 are
            // refused, and 050 reads as 50.
            if (value.empty() || value.size() > 3 ||
                value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(value) < 1 || std::stoi(value) > kMostEntries) {
                return jsonError(400, "\"limit\" needs a number from 1 to " +
                                          std::to_string(kMostEntries) + ", not \"" + value +
                                          "\"");
            }
            limit = std::stoi(value);
        }
    } catch (const std::invalid_argument& error) {
        return jsonError(400, error.what());
    }
    Json::Value writes(Json::arrayValue);
    for (const WriteAuditEntry& entry : site_.recentWrites(static_cast<std::size_t>(limit))) {
        writes.append(writeAuditJson(entry));
    }
    if (!storePath_.empty() && writes.size() < static_cast<Json::ArrayIndex>(limit)) {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!store_) {
                store_ = std::make_unique<HistoryStore>(storePath_, true);
            }
            // Only the missing count is asked for, ending 1 ms before since_: limit 50 with 20
            // from this run asks the store for 30.
            const auto earlier = store_->writeAudit(
                std::numeric_limits<std::int64_t>::min(), HistoryStore::toMs(since_) - 1,
                limit - static_cast<int>(writes.size()));
            for (const WriteAuditEntry& entry : earlier) {
                writes.append(writeAuditJson(entry));
            }
        } catch (const HostError& error) {
            return jsonError(500, error.what());
        }
    }
    Json::Value body(Json::objectValue);
    body["writes"] = writes;
    HttpResponse response;
    response.body = jsonText(body);
    return response;
}
