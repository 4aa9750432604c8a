#pragma once
// GET /api/audit?limit=N: the latest register writes asked of the site,
// newest first, at most N (1 to 500, default 50): {"writes":[...]}, each as
// WriteAudit.h writes it (who, when, unit, register, values before and
// asked for, outcome and reason). This run's attempts come from the site as
// they stand now; earlier runs' from the history store, when there is one.

#include "http/HttpExchange.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

class HistoryStore;
class Site;

class AuditApi {
public:
    static constexpr int kMostEntries = 500;

    // `storePath` empty: the site keeps no history, only this run is shown.
    AuditApi(const Site& site, const std::string& storePath);
    ~AuditApi();

    HttpResponse latest(const std::string& query);

private:
    const Site& site_;
    std::string storePath_;
    // Attempts asked before this are of an earlier run, found in the store.
    std::chrono::system_clock::time_point since_;
    std::mutex mutex_;  // one request at a time uses the store
    std::unique_ptr<HistoryStore> store_;
};
