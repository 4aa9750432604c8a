#include "site/HistoryBacklog.h"

#include "site/HistoryStore.h"

#include <chrono>
#include <memory>

namespace {
// Tries of the last records at the end, each waiting the busy time-out.
constexpr int kTriesAtTheEnd = 2;
}  // namespace

HistoryBacklog::HistoryBacklog(std::string path, std::ostream& diagnostics)
    : path_(std::move(path)), diagnostics_(diagnostics)
{
    thread_ = std::thread([this] { run(); });
}

HistoryBacklog::~HistoryBacklog()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
}

bool HistoryBacklog::post(unsigned int dataId, std::int64_t completedMs,
                          const unsigned char* record, std::size_t length)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.size() >= kLimit) {
            return false;
        }
        waiting_.push_back(
            {dataId, completedMs, std::vector<unsigned char>(record, record + length)});
    }
    ready_.notify_one();
    return true;
}

void HistoryBacklog::run()
{
    std::unique_ptr<HistoryStore> store;
    int triesAtTheEnd = 0;
    bool failing = false;
    std::string lastError;
    for (;;) {
        Waiting next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (waiting_.empty()) {
                return;
            }
            if (stopping_ && triesAtTheEnd >= kTriesAtTheEnd) {
                diagnostics_ << "history: " << waiting_.size() << " records waiting for the "
                             << "store are lost: " << lastError << std::endl;
                return;
            }
            next = waiting_.front();
        }
        std::string error;
        try {
            if (!store) {
                store = std::make_unique<HistoryStore>(path_);
            }
            if (store->append(next.dataId, next.completedMs, next.record.data(),
                              next.record.size(), error)) {
                std::lock_guard<std::mutex> lock(mutex_);
                waiting_.pop_front();
                failing = false;
                continue;
            }
        } catch (const std::exception& opening) {
            error = opening.what();
        }
        // Still locked (the append waited its busy time-out): tried again
        // after a pause; at the end only a few times.
        lastError = error;
        if (!failing) {
            failing = true;
            diagnostics_ << "history: records wait on their own thread: " << error
                         << "; polling goes on" << std::endl;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) {
            ++triesAtTheEnd;
        } else {
            ready_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
        }
    }
}
