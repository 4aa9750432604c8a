#pragma once
// Records a line could not store at once because another program holds the
// store locked: written here, on a thread of their own with the store's
// full busy time-out, so a locked store never holds up a line. Bounded:
// beyond kLimit a record is refused at once, and its unit counts it as not
// stored.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

class HistoryBacklog {
public:
    static constexpr std::size_t kLimit = 10000;

    HistoryBacklog(std::string path, std::ostream& diagnostics);
    // Writes what waits (while the store lets it, within a few busy
    // time-outs), says how many records are lost if any, and joins.
    ~HistoryBacklog();
    HistoryBacklog(const HistoryBacklog&) = delete;
    HistoryBacklog& operator=(const HistoryBacklog&) = delete;

    // Any thread. False when kLimit records already wait.
    bool post(unsigned int dataId, std::int64_t completedMs, const unsigned char* record,
              std::size_t length);

private:
    struct Waiting {
        unsigned int dataId;
        std::int64_t completedMs;
        std::vector<unsigned char> record;
    };
    void run();

    std::string path_;
    std::ostream& diagnostics_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Waiting> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};
