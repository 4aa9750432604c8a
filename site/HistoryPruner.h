#pragma once
// Keeps the history to its last `keepDays`: on its own thread and its own
// connection, it deletes old rows in small batches with pauses between
// them, so a line writing its records never waits long for the store.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class HistoryPruner {
public:
    static constexpr int kBatch = 500;

    HistoryPruner(std::string path, int keepDays,
                  std::chrono::seconds every = std::chrono::minutes(10));
    ~HistoryPruner();  // stops and joins

    // Rows deleted since the start.
    long deleted() const { return deleted_; }
    // One pass now, on the caller's thread: deletes every row older than
    // the cut-off, batch by batch. Returns how many.
    static long prune(const std::string& path, std::chrono::system_clock::time_point before,
                      const std::atomic<bool>* stop = nullptr);

private:
    void run();

    std::string path_;
    int keepDays_;
    std::chrono::seconds every_;
    std::atomic<long> deleted_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};
