/*
 * Runs the pruning behind HistoryPruner. The constructor starts a thread that prunes once straight
 * away, then again every every_, until the destructor sets stop_ and wakes it. Each pass opens its
 * own HistoryStore and deletes in batches of kBatch, pausing between batches.
 */
#include "site/HistoryPruner.h"

#include "site/HistoryStore.h"

#include <iostream>

namespace {
// Between two batches, the lines get the store to themselves.
constexpr auto kPause = std::chrono::milliseconds(20);
}  // namespace

HistoryPruner::HistoryPruner(std::string path, int keepDays, std::chrono::seconds every)
    : path_(std::move(path)), keepDays_(keepDays), every_(every)
{
    thread_ = std::thread([this] { run(); });
}

HistoryPruner::~HistoryPruner()
{
    {
        // stop_ is set under the mutex so the thread cannot test it and then miss the notify.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

long HistoryPruner::prune(const std::string& path, std::chrono::system_clock::time_point before,
                          const std::atomic<bool>* stop)
{
    HistoryStore store(path);
    const std::int64_t beforeMs = HistoryStore::toMs(before);
    long total = 0;
    for (;;) {
        const int deleted = store.pruneBatch(beforeMs, kBatch);
        total += deleted;
        // A batch smaller than kBatch means no older rows are left. For example, 1200 old rows go
        // as 500, 500 and 200, with two pauses. A stop request ends the pass between batches.
        if (deleted < kBatch || (stop != nullptr && *stop)) {
            return total;
        }
        std::this_thread::sleep_for(kPause);
    }
}

void HistoryPruner::run()
{
    for (;;) {
        try {
            // With keepDays_ of 7, the cut-off is 168 hours back. A failing pass is logged and
            // tried again at the next wake.
            const auto cutOff = std::chrono::system_clock::now() - std::chrono::hours(24) * keepDays_;
            deleted_ += prune(path_, cutOff, &stop_);
        } catch (const std::exception& error) {
            std::cerr << "history pruning: " << error.what() << std::endl;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, every_, [this] { return stop_.load(); })) {
            return;
        }
    }
}
